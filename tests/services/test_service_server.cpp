// Backup and restore done by a running Firebird server instead of the embedded engine: the test
// starts a private server on loopback and points the client library's configuration (the
// FIREBIRD root, Providers = Loopback) at it, as a user would.

#include "EngineFixture.h"
#include "support/LoopbackServer.h"

#include "defrag/JobProgress.h"
#include "services/ClientConfiguration.h"
#include "services/ClientLibrary.h"
#include "services/DatabaseInspector.h"
#include "services/Errors.h"
#include "services/OwnerAccount.h"
#include "services/ServiceComponents.h"
#include "services/StoredSettings.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tarsel;
using namespace tarsel::testing;
namespace fs = std::filesystem;

TEST(ServiceServer, BackupAndRestoreThroughALoopbackServer) {
    TempFolder folder;
    const std::string database = folder / "parts.fdb";
    ASSERT_TRUE(CreateSmallDatabase(database, 8192));
    test::LoopbackServer server;
    if (const std::string why = server.Start(folder); !why.empty())
        GTEST_SKIP() << "SKIPPED: no Firebird server: " << why;

    // The client library reads this configuration when it is loaded, below.
    test::UseServerOnly(folder, server);
    setenv("ISC_USER", "SYSDBA", 1);
    setenv("ISC_PASSWORD", "not the password", 1);

    // The library's own reading of its configuration sends local paths to the server.
    EXPECT_EQ(ConfiguredProviders(LoadClientLibrary()), "Loopback");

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

    setenv("ISC_PASSWORD", test::kServerPassword, 1);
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
    // The server's own account wrote it, as Debian's server would (the test's, where the test
    // may not start it as another).
    struct stat restoredInfo {};
    ASSERT_EQ(::stat((folder / "restored.fb").c_str(), &restoredInfo), 0);
    const struct passwd* account =
        server.Account().empty() ? nullptr : ::getpwnam(server.Account().c_str());
    ASSERT_TRUE(server.Account().empty() || account != nullptr) << server.Account();
    EXPECT_EQ(restoredInfo.st_uid, account != nullptr ? account->pw_uid : ::geteuid());
    EXPECT_EQ(InspectDatabase(LoadClientLibrary(), folder / "restored.fb").pageSize, 8192);

    // A server checks the name a restore runs under: the account can't act as another owner.
    EXPECT_EQ(RestoreParamsKeepingOwner(LoadClientLibrary(), "SYSDBA"), AccountParams());
    EXPECT_EQ(RestoreParamsKeepingOwner(LoadClientLibrary(), "JAN"), std::nullopt);

    // An owner created under a quoted name: the server reads the name once, and the restore
    // takes the identity the server checked, so the database stays Jan's, not JAN's.
    const std::string jans = folder / "jan.fdb";
    const std::string script =
        "create user \"Jan\" password '" + std::string(test::kServerPassword) +
        "';\ngrant create database to user \"Jan\";\ncommit;\n" + "create database '" + jans +
        "' user \"Jan\" password '" + test::kServerPassword +
        "';\ncreate table t (id integer);\ncommit;\n";
    const test::IsqlResult made =
        test::RunIsqlAs("SYSDBA", test::kServerPassword, "security.db", script);
    ASSERT_EQ(made.status, 0) << made.output;
    ASSERT_EQ(InspectDatabase(LoadClientLibrary(), jans).owner, "Jan");
    const auto asJan = RestoreParamsKeepingOwner(LoadClientLibrary(), "Jan");
    ASSERT_TRUE(asJan);
    EXPECT_EQ(*asJan, (std::vector<std::string>{"user_name=\"Jan\"",
                                                std::string("password=") + test::kServerPassword}));
    backup.DatabaseName = jans;
    backup.BackupFile = {folder / "jan.fbk"};
    figuresSeen(backup);
    restore.SetParams(*asJan);
    restore.BackupFile = {folder / "jan.fbk"};
    restore.DatabaseName = {folder / "jan-restored.fb"};
    figuresSeen(restore);
    EXPECT_EQ(InspectDatabase(LoadClientLibrary(), folder / "jan-restored.fb").owner, "Jan");
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    ShutdownClientLibraries();
    return result;
}
