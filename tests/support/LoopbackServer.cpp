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

} // namespace

std::string LoopbackServer::Start(const TempFolder& folder, const std::string& databases,
                                  const std::string& settings) {
    const fs::path server = ServerProgram();
    if (!fs::exists(server) || !fs::exists(Installed().securityDb))
        return "firebird" + Installed().series +
               "-server is not installed (scripts/test installs it)";
    port_ = FreeLoopbackPort();
    const fs::path serverRoot = std::filesystem::path(folder.path()) / "server";
    // Its own security database: engines elsewhere on the machine may hold the installed one in
    // another mode.
    MakeRoot(serverRoot, "RemoteServicePort = " + std::to_string(port_) +
                             "\nRemoteBindAddress = 127.0.0.1\n"
                             "SecurityDatabase = " +
                             (serverRoot / "security3.fdb").string() + "\n" + settings);
    fs::copy_file(Installed().securityDb, serverRoot / "security3.fdb");
    std::ofstream(serverRoot / "databases.conf")
        << "security.db = " << (serverRoot / "security3.fdb").string() << "\n"
        << databases;
    fs::create_directories(serverRoot / "lock");
    const std::string env = "FIREBIRD='" + serverRoot.string() + "' FIREBIRD_LOCK='" +
                            (serverRoot / "lock").string() + "' ";
    environment_ = env;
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

    const std::string root = "FIREBIRD=" + serverRoot.string();
    const std::string lock = "FIREBIRD_LOCK=" + (serverRoot / "lock").string();
    std::vector<char*> environment;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "FIREBIRD", 8) != 0)
            environment.push_back(*e);
    environment.push_back(const_cast<char*>(root.c_str()));
    environment.push_back(const_cast<char*>(lock.c_str()));
    environment.push_back(nullptr);
    char* argv[] = {const_cast<char*>(server.c_str()), nullptr};
    if (posix_spawn(&pid_, server.c_str(), nullptr, nullptr, argv, environment.data()) != 0)
        return "could not run " + server.string();
    for (int i = 0; i < 200 && !Listening(port_); ++i)
        usleep(50'000);
    if (!Listening(port_))
        return "the server did not listen on port " + std::to_string(port_);
    return "";
}

LoopbackServer::~LoopbackServer() {
    if (pid_ <= 0)
        return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

void UseServerOnly(const TempFolder& folder, const LoopbackServer& server) {
    const fs::path clientRoot = fs::path(folder.path()) / "client";
    MakeRoot(clientRoot,
             "Providers = Loopback\nRemoteServicePort = " + std::to_string(server.Port()) + "\n");
    ::setenv("FIREBIRD", clientRoot.c_str(), 1);
    UseProgramsThatHonourTheRoot();
}

} // namespace tarsel::test
