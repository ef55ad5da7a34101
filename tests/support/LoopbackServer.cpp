/*
 * Starts a real Firebird server for tests, on a free loopback port, with its own configuration
 * root inside a test's temporary folder, and points the test's client at it. Start builds the
 * root, copies the installed security database into it, sets the SYSDBA password with isql-fb,
 * opens the folder to the server's account through ACL entries when an account is set, then spawns
 * the server and polls the port until it accepts connections. The pid, port, environment prefix
 * and log folder that Start records are what the destructor, Port, Environment and LetThrough work
 * from later. UseServerOnly builds a second, client-only root beside the server's.
 */
#include "LoopbackServer.h"

#include "InstalledFirebird.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tarsel::test {

namespace fs = std::filesystem;

namespace {

fs::path ServerProgram() {
    return FirebirdProgram("firebird", "/usr/sbin/firebird");
}

// Binding to port 0 on loopback lets the kernel choose an unused port, and getsockname reads that
// choice back. The socket is closed at once, so the port is only free at that moment; the server
// binds it later through RemoteServicePort.
int FreeLoopbackPort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    close(s);
    return ntohs(address.sin_port);
}

// A successful connect means something accepts on that loopback port; the socket is closed either
// way. Start polls this to learn when the server is up.
bool Listening(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(s);
    return ok;
}

void MakeRoot(const fs::path& root, const std::string& firebirdConf) {
    MakeFirebirdRoot(root, firebirdConf);
}

// Wraps a path in single quotes for the shell; each quote inside becomes '\'' (close, escaped
// quote, reopen). For example, a'b gives 'a'\''b'.
std::string Quoted(const std::string& path) {
    std::string quoted = "'";
    for (const char c : path)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Runs a command line; empty when it succeeded, else the line and what it printed.
std::string Command(const std::string& line, const fs::path& log) {
    // Standard output and error both go to the log file, which is read back only when the exit
    // status is non-zero.
    if (std::system((line + " > " + Quoted(log.string()) + " 2>&1").c_str()) == 0)
        return "";
    std::ifstream in(log);
    return line + ": " + std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

std::string LoopbackServer::DefaultAccount() {
    // Only root can start the server as another account, so the firebird account is chosen only
    // when the effective user is root and that account exists in the password database.
    return ::geteuid() == 0 && ::getpwnam("firebird") != nullptr ? "firebird" : "";
}

std::string LoopbackServer::Start(const TempFolder& folder, const std::string& databases,
                                  const std::string& settings) {
    const fs::path server = ServerProgram();
    // Without the server program or the installed security database nothing can run, so the reason
    // is returned as text rather than failing the test here.
    if (!fs::exists(server) || !fs::exists(Installed().securityDb))
        return "firebird" + Installed().series +
               "-server is not installed (scripts/test installs it)";
    // The port is picked before the configuration is written, because the same number goes into
    // firebird.conf and is the one Listening polls below.
    port_ = FreeLoopbackPort();
    logs_ = folder.path();
    const fs::path serverRoot = std::filesystem::path(folder.path()) / "server";
    // Its own security database: engines elsewhere on the machine may hold the installed one in
    // another mode.
    MakeRoot(serverRoot, "RemoteServicePort = " + std::to_string(port_) +
                             "\nRemoteBindAddress = 127.0.0.1\n"
                             "SecurityDatabase = " +
                             (serverRoot / "security3.fdb").string() + "\n" + settings);
    // copy_file with default options throws when the target exists, so a second Start on the same
    // folder throws here. The configuration written just above names this copy as the security
    // database.
    fs::copy_file(Installed().securityDb, serverRoot / "security3.fdb");
    // The alias security.db points at the copied file, and isql-fb below reaches the database
    // through that alias. The caller's `databases` text is appended after it.
    std::ofstream(serverRoot / "databases.conf")
        << "security.db = " << (serverRoot / "security3.fdb").string() << "\n"
        << databases;
    fs::create_directories(serverRoot / "lock");
    // This prefix, with the paths in single quotes, serves as shell text both for the isql-fb
    // command here and for Environment(). The spawned server gets an unquoted form built further
    // down.
    const std::string env = "FIREBIRD='" + serverRoot.string() + "' FIREBIRD_LOCK='" +
                            (serverRoot / "lock").string() + "' ";
    environment_ = env;
    // isql-fb runs with the server's root and lock folder in its environment, so the password is
    // set in the copied security database and not in the installed one. Its output goes to
    // user.log, which is read back when it fails.
    const std::string setPassword =
        "echo \"create or alter user SYSDBA password '" + std::string(kServerPassword) +
        "' using plugin Srp; commit;\" | env " + env +
        FirebirdProgram("isql-fb", "isql-fb").string() + " -q -user SYSDBA security.db > '" +
        folder / "user.log" + "' 2>&1";
    if (std::system(setPassword.c_str()) != 0) {
        std::ifstream log(folder / "user.log");
        return "could not set up the server's account: " +
               std::string(std::istreambuf_iterator<char>(log), {});
    }

    if (!account_.empty()) {
        if (::getpwnam(account_.c_str()) == nullptr)
            return "there is no account " + account_ + " (firebird" + Installed().series +
                   "-server makes it)";
        // Everything of the test's folder, the server's own root among it, and what is made there
        // later (a default entry on every folder).
        const std::string entry = "u:" + account_ + ":rwX";
        // Adds a recursive entry for what exists now. The capital X gives execute only on folders
        // and on files that are already executable.
        if (std::string failed =
                Command("setfacl -R -m " + entry + " " + Quoted(folder.path()), folder / "acl.log");
            !failed.empty())
            return failed;
        // Each folder then gets a default entry, so files and folders created inside it later,
        // such as a restored database, inherit the account's access.
        if (std::string failed = Command("find " + Quoted(folder.path()) +
                                             " -type d -exec setfacl -d -m " + entry + " {} +",
                                         folder / "acl.log");
            !failed.empty())
            return failed;
    }

    const std::string root = "FIREBIRD=" + serverRoot.string();
    const std::string lock = "FIREBIRD_LOCK=" + (serverRoot / "lock").string();
    // The server inherits the test's environment minus every variable whose name begins with
    // FIREBIRD, then gets exactly the two set here. A FIREBIRD root set by the caller therefore
    // cannot redirect it.
    std::vector<char*> environment;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "FIREBIRD", 8) != 0)
            environment.push_back(*e);
    // The vector holds pointers into root and lock, so both strings must outlive the posix_spawn
    // call below.
    environment.push_back(const_cast<char*>(root.c_str()));
    environment.push_back(const_cast<char*>(lock.c_str()));
    environment.push_back(nullptr);
    // setpriv gives the server its account and that account's groups, and execs it in place: the
    // process it started is the server's.
    const std::string user = "--reuid=" + account_, group = "--regid=" + account_;
    // Without an account, argv is just the server's path. With one, it becomes setpriv --reuid=A
    // --regid=A --init-groups -- followed by the server's path.
    std::vector<char*> argv;
    const std::string setpriv = "/usr/bin/setpriv";
    if (!account_.empty())
        for (const std::string* part : {&setpriv, &user, &group})
            argv.push_back(const_cast<char*>(part->c_str()));
    const std::string initGroups = "--init-groups", end = "--";
    if (!account_.empty())
        for (const std::string* part : {&initGroups, &end})
            argv.push_back(const_cast<char*>(part->c_str()));
    argv.push_back(const_cast<char*>(server.c_str()));
    argv.push_back(nullptr);
    // posix_spawn uses argv.front() as a path and does not search PATH, so it is setpriv's full
    // path or the server's. pid_ is set here, and from then on the destructor kills the process.
    if (posix_spawn(&pid_, argv.front(), nullptr, nullptr, argv.data(), environment.data()) != 0)
        return "could not run " + std::string(argv.front());
    // Polls at most 200 times, 50 ms apart (about ten seconds), then checks one final time before
    // giving up.
    for (int i = 0; i < 200 && !Listening(port_); ++i)
        usleep(50'000);
    if (!Listening(port_))
        return "the server did not listen on port " + std::to_string(port_);
    return "";
}

LoopbackServer::~LoopbackServer() {
    if (pid_ <= 0)
        return;
    // SIGKILL, since the server ignores SIGTERM. waitpid then reaps the child so it does not
    // linger after the test.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

std::string LoopbackServer::LetThrough(const std::string& folder) const {
    if (account_.empty())
        return "";
    // Adds search permission (x) on this one folder only: no read, no recursion and no default
    // entry. Output goes to acl.log in the test's folder.
    return Command("setfacl -m u:" + account_ + ":x " + Quoted(folder), logs_ / "acl.log");
}

void UseServerOnly(const TempFolder& folder, const LoopbackServer& server) {
    // The client root sits beside the server's under the same test folder. Providers = Loopback
    // leaves the client library only the network route to the server's port, and setenv replaces
    // any FIREBIRD already set.
    const fs::path clientRoot = fs::path(folder.path()) / "client";
    MakeRoot(clientRoot,
             "Providers = Loopback\nRemoteServicePort = " + std::to_string(server.Port()) + "\n");
    ::setenv("FIREBIRD", clientRoot.c_str(), 1);
    UseProgramsThatHonourTheRoot();
}

} // namespace tarsel::test
