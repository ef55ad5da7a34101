// Backup and restore done by a running Firebird server instead of the embedded engine: the test
// starts a private server on loopback and points the client library's configuration (the
// FIREBIRD root, Providers = Loopback) at it, as a user would.

#include "EngineFixture.h"

#include "defrag/JobProgress.h"
#include "services/ClientLibrary.h"
#include "services/DatabaseInspector.h"
#include "services/Errors.h"
#include "services/ServiceComponents.h"
#include "services/StoredSettings.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace tarsel;
using namespace tarsel::testing;
namespace fs = std::filesystem;

namespace {

const fs::path kServer = "/usr/sbin/firebird";
const fs::path kFirebirdRoot = "/usr/lib/x86_64-linux-gnu/firebird/3.0";
const fs::path kSecurityDb = "/var/lib/firebird/3.0/system/security3.fdb";
const char* const kPassword = "tarselT1";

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

// A configuration root that borrows the installed plugins and messages.
void MakeRoot(const fs::path& root, const std::string& firebirdConf) {
    fs::create_directories(root);
    for (const char* part : {"plugins", "intl", "firebird.msg", "lib", "UDF", "plugins.conf"})
        fs::create_symlink(kFirebirdRoot / part, root / part);
    std::ofstream(root / "firebird.conf") << firebirdConf;
}

class LoopbackServer {
public:
    // Empty when the server runs; otherwise why it could not be started.
    std::string Start(const TempFolder& folder) {
        if (!fs::exists(kServer) || !fs::exists(kSecurityDb))
            return "firebird3.0-server is not installed (scripts/test installs it)";
        port_ = FreeLoopbackPort();
        const fs::path serverRoot = std::filesystem::path(folder.path()) / "server";
        MakeRoot(serverRoot, "RemoteServicePort = " + std::to_string(port_) +
                                 "\nRemoteBindAddress = 127.0.0.1\n"
                                 "Providers = Remote, Engine12, Loopback\n");
        fs::copy_file(kSecurityDb, serverRoot / "security3.fdb");
        std::ofstream(serverRoot / "databases.conf")
            << "security.db = " << (serverRoot / "security3.fdb").string() << "\n";
        fs::create_directories(serverRoot / "lock");
        const std::string env = "FIREBIRD='" + serverRoot.string() + "' FIREBIRD_LOCK='" +
                                (serverRoot / "lock").string() + "' ";
        const std::string setPassword =
            "echo \"create or alter user SYSDBA password '" + std::string(kPassword) +
            "' using plugin Srp; commit;\" | env " + env +
            "isql-fb -q -user SYSDBA security.db > '" + folder / "user.log" + "' 2>&1";
        if (std::system(setPassword.c_str()) != 0)
            return "could not set up the server's account";

        const std::string root = "FIREBIRD=" + serverRoot.string();
        const std::string lock = "FIREBIRD_LOCK=" + (serverRoot / "lock").string();
        std::vector<char*> environment;
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "FIREBIRD", 8) != 0)
                environment.push_back(*e);
        environment.push_back(const_cast<char*>(root.c_str()));
        environment.push_back(const_cast<char*>(lock.c_str()));
        environment.push_back(nullptr);
        char* argv[] = {const_cast<char*>(kServer.c_str()), nullptr};
        if (posix_spawn(&pid_, kServer.c_str(), nullptr, nullptr, argv, environment.data()) != 0)
            return "could not run " + kServer.string();
        for (int i = 0; i < 200 && !Listening(port_); ++i)
            usleep(50'000);
        if (!Listening(port_))
            return "the server did not listen on port " + std::to_string(port_);
        return "";
    }
    // The server ignores SIGTERM; it keeps nothing that a kill could lose here.
    ~LoopbackServer() {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    int Port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

} // namespace

TEST(ServiceServer, BackupAndRestoreThroughALoopbackServer) {
    TempFolder folder;
    const std::string database = folder / "parts.fdb";
    ASSERT_TRUE(CreateSmallDatabase(database, 8192));
    LoopbackServer server;
    if (const std::string why = server.Start(folder); !why.empty())
        GTEST_SKIP() << "SKIPPED: no Firebird server: " << why;

    // The client library reads this configuration when it is loaded, below.
    const fs::path clientRoot = std::filesystem::path(folder.path()) / "client";
    MakeRoot(clientRoot,
             "Providers = Loopback\nRemoteServicePort = " + std::to_string(server.Port()) + "\n");
    setenv("FIREBIRD", clientRoot.c_str(), 1);
    setenv("ISC_USER", "SYSDBA", 1);
    setenv("ISC_PASSWORD", "not the password", 1);

    // The server checks the account, which the embedded engine would not.
    TIBBackupService refused;
    ConfigureBackupService(refused);
    try {
        refused.Attach();
        FAIL() << "the wrong password was accepted: the job does not reach the server";
    } catch (const EIBInterBaseError& e) {
        EXPECT_NE(e.Message().find("user name and password"), std::string::npos) << e.Message();
        EXPECT_EQ(e.Message().find("not the password"), std::string::npos);
    }

    setenv("ISC_PASSWORD", kPassword, 1);
    TIBBackupService backup;
    TIBRestoreService restore;
    ConfigureBackupService(backup);
    ConfigureRestoreService(restore);
    backup.DatabaseName = database;
    backup.BackupFile = {folder / "parts.fbk"};
    // The server's jobs work in its own process: none of their files is ours, so the window is
    // never shown a figure for them, only a moving bar.
    const auto figuresSeen = [](TIBControlService& service) {
        service.Attach();
        service.ServiceStart();
        JobProgressProbe probe(service);
        int figures = probe.Percent().has_value();
        while (service.ServiceRunning()) {
            service.ReadOutput();
            figures += probe.Percent().has_value();
        }
        service.ReadOutput();
        service.Detach();
        return figures;
    };
    EXPECT_EQ(figuresSeen(backup), 0);
    ASSERT_TRUE(fs::exists(folder / "parts.fbk"));
    restore.BackupFile = {folder / "parts.fbk"};
    restore.DatabaseName = {folder / "restored.fb"};
    EXPECT_EQ(figuresSeen(restore), 0);
    ASSERT_TRUE(fs::exists(folder / "restored.fb"));
    EXPECT_EQ(InspectDatabase(LoadClientLibrary(), folder / "restored.fb").pageSize, 8192);
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    ShutdownClientLibraries();
    return result;
}
