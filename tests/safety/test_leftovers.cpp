// What a later run takes for an ended run's own files in its temporary folder, and removes: only
// what a run of ours can have left there, by who made each file and how it begins.

#include "defrag/DefragTestSupport.h"
#include "safety/Leftovers.h"
#include "safety/ServerAccount.h"
#include "services/ServiceComponents.h"
#include "services/StoredSettings.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarsel {
namespace {

using namespace test;

constexpr uid_t kServerUid = 4321;
constexpr gid_t kServerGid = 4322;
constexpr uid_t kStranger = 4323; // e.g. the database's owner, neither the runner nor the server

// The first bytes of a backup stream: its first record (the backup program's) with the format
// version as its first attribute.
const std::string kBackupStream = std::string("\x00\x02\x04\x0a\x00\x00\x00\x04\x04", 9) + "...";
// The first bytes of a database: its header page (type 1), page size 8192, on-disk version 12 with
// Firebird's flag.
const std::string kDatabaseHeader =
    std::string("\x01", 1) + std::string(15, '\0') + std::string("\x00\x20\x0c\x80", 4);

enum class Kind { File, Pipe };

TEST(RemoveLeftoversOfEndedRuns, TakesOnlyTheRunnersOrTheServersBackupsAndRestoredDatabases) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "files of other accounts take root to make";
    const uid_t runner = ::geteuid();
    const struct {
        const char* what;
        bool serverLetIn; // the folder's ACL names the server's account
        const char* entry;
        Kind kind;
        uid_t owner;
        std::string content;
        bool removed;
    } cases[] = {
        {"the runner's backup pipe", false, "baza.fdb 14-5-07.fbk", Kind::Pipe, runner, "", true},
        {"the runner's backup file", false, "baza.fdb 14-5-07.fbk", Kind::File, runner,
         kBackupStream, true},
        {"the runner's backup file begun", false, "baza.fdb 14-5-07.fbk", Kind::File, runner, "",
         true},
        {"the runner's file under the backup's name", false, "baza.fdb 14-5-07.fbk", Kind::File,
         runner, "notatki", false},
        {"the runner's restored database", false, "baza.fdb 14-5-07.fb", Kind::File, runner,
         kDatabaseHeader, true},
        {"the runner's file under the restored name", false, "baza.fdb 14-5-07.fb", Kind::File,
         runner, "notatki", false},
        {"the runner's file under another name", false, "notatki.txt", Kind::File, runner,
         kBackupStream, false},
        {"the server's backup pipe", true, "baza.fdb 14-5-07.fbk", Kind::Pipe, kServerUid, "",
         true},
        {"the server's backup file", true, "baza.fdb 14-5-07.fbk", Kind::File, kServerUid,
         kBackupStream, true},
        {"the server's file under the backup's name", true, "baza.fdb 14-5-07.fbk", Kind::File,
         kServerUid, "notatki", false},
        {"the server's restored database", true, "baza.fdb 14-5-07.fb", Kind::File, kServerUid,
         kDatabaseHeader, true},
        {"another account's backup file where the server was let in", true, "baza.fdb 14-5-07.fbk",
         Kind::File, kStranger, kBackupStream, false},
        {"another account's database where the server was let in", true, "baza.fdb 14-5-07.fb",
         Kind::File, kStranger, kDatabaseHeader, false},
        // Nobody else could have put it there: a run killed during the swap gave it away.
        {"the restored database given to its owner", false, "baza.fdb 14-5-07.fb", Kind::File,
         kStranger, kDatabaseHeader, true},
        {"another account's backup file", false, "baza.fdb 14-5-07.fbk", Kind::File, kStranger,
         kBackupStream, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder temporary;
        {
            const RunFolder run = MakeMarkedRunFolder(temporary.path() + "/");
            const std::string path = run.path + c.entry;
            if (c.kind == Kind::Pipe)
                ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            else
                WriteAll(path, c.content);
            ASSERT_EQ(::chown(path.c_str(), c.owner, kServerGid), 0);
            if (c.serverLetIn) {
                const std::string refusal =
                    LetServerIn(ServerAccount{kServerUid, kServerGid, {}, {}}, run.path, "");
                if (!refusal.empty())
                    GTEST_SKIP() << refusal;
            }
            UnregisterTemporary(run.path);
        }
        RemoveLeftoversOfEndedRuns(temporary.path() + "/");
        EXPECT_EQ(FolderEntries(temporary.path()).empty(), c.removed);
    }
}

// A move to Firebird 4's format killed while its child's Firebird 3 engine held its locks: the
// lock folder goes with the run's folder, but only as the run makes it.
TEST(RemoveLeftoversOfEndedRuns, TakesTheLockFolderOfAMovesChildEngine) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "files of other accounts take root to make";
    const struct {
        const char* what;
        const char* folder;
        uid_t fileOwner;
        bool secondName;
        bool removed;
    } cases[] = {
        {"the runner's lock files", Firebird3LockFolder, ::geteuid(), false, true},
        {"another account's file among them", Firebird3LockFolder, kStranger, false, false},
        {"a file with a second name", Firebird3LockFolder, ::geteuid(), true, false},
        {"a folder of another name", "locks", ::geteuid(), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder temporary, elsewhere;
        {
            const RunFolder run = MakeMarkedRunFolder(temporary.path() + "/");
            const std::string locks = run.path + c.folder;
            ASSERT_EQ(::mkdir(locks.c_str(), 0700), 0);
            WriteAll(locks + "/fb_lock_1", "");
            WriteAll(locks + "/fb_init", "");
            ASSERT_EQ(::chown((locks + "/fb_init").c_str(), c.fileOwner, kServerGid), 0);
            if (c.secondName) {
                ASSERT_EQ(::link((locks + "/fb_init").c_str(), (elsewhere / "x").c_str()), 0);
            }
            WriteAll(run.path + "ods12 14-5-07.fb", kDatabaseHeader);
            UnregisterTemporary(run.path);
        }
        RemoveLeftoversOfEndedRuns(temporary.path() + "/");
        EXPECT_EQ(FolderEntries(temporary.path()).empty(), c.removed);
    }
}

// The backup file of a run killed while the engine wrote it: its first bytes, as the engine's
// backup job writes them, are what the clean-up takes for a backup stream.
TEST(RemoveLeftoversOfEndedRuns, TakesTheBackupTheEngineBeganForARunsOwn) {
    TempFolder databases;
    const std::string database = databases / "baza.fdb";
    CreateFragmentedDatabase(database, 50);
    TIBBackupService backup;
    ConfigureBackupService(backup);
    backup.DatabaseName = database;
    backup.BackupFile = {databases / "baza.fbk"};
    backup.Attach();
    backup.ServiceStart();
    while (backup.ServiceRunning())
        backup.ReadOutput();
    backup.Detach();
    const std::string whole = ReadAll(databases / "baza.fbk");
    ASSERT_GT(whole.size(), 64u);
    const std::string begun = whole.substr(0, whole.size() / 2);

    TempFolder temporary;
    {
        const RunFolder run = MakeMarkedRunFolder(temporary.path() + "/");
        WriteAll(run.path + "baza.fdb 14-5-07.fbk", begun);
        UnregisterTemporary(run.path);
    }
    RemoveLeftoversOfEndedRuns(temporary.path() + "/");
    EXPECT_TRUE(FolderEntries(temporary.path()).empty());
}

} // namespace
} // namespace tarsel
