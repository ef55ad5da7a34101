// Backup and restore jobs on the embedded engine, on databases the tests create.

#include "EngineFixture.h"

#include "services/ClientLibrary.h"
#include "services/DatabaseInspector.h"
#include "services/Errors.h"
#include "services/ServiceComponents.h"
#include "services/StoredSettings.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

using namespace tarsel;
using namespace tarsel::testing;
namespace fs = std::filesystem;

namespace {

std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// How many pages of `pageSize` bytes differ between two files of the same size.
int ChangedPages(const std::string& before, const std::string& after, std::size_t pageSize) {
    const std::string a = FileBytes(before);
    const std::string b = FileBytes(after);
    EXPECT_EQ(a.size(), b.size()) << before << " and " << after;
    int changed = 0;
    for (std::size_t at = 0; at < std::min(a.size(), b.size()); at += pageSize)
        changed += a.compare(at, pageSize, b, at, pageSize) != 0 ? 1 : 0;
    return changed;
}

class ServiceJobs : public ::testing::Test {
protected:
    void SetUp() override {
        ConfigureBackupService(backup);
        ConfigureRestoreService(restore);
        ASSERT_TRUE(CreateSmallDatabase(database, 8192)) << "isql-fb could not create " << database;
    }
    void Backup(const std::string& from, const std::string& to) {
        backup.DatabaseName = from;
        backup.BackupFile = {to};
        RunJob(backup);
    }
    void Restore(TIBRestoreService& service, const std::string& from, const std::string& to) {
        service.BackupFile = {from};
        service.DatabaseName = {to};
        RunJob(service);
    }
    // The job's error text; empty when the job raised nothing.
    template <typename Job> std::string ErrorOf(Job job) {
        try {
            job();
        } catch (const EIBInterBaseError& e) {
            return e.Message();
        }
        return "";
    }

    TempFolder folder;
    const std::string database = folder / "parts.fdb";
    TIBBackupService backup;
    TIBRestoreService restore;
};

} // namespace

TEST_F(ServiceJobs, BackupAndRestoreKeepPageSizeAndIndexes) {
    Backup(database, folder / "parts.fbk");
    ASSERT_TRUE(fs::exists(folder / "parts.fbk"));
    Restore(restore, folder / "parts.fbk", folder / "restored.fb");
    ASSERT_TRUE(fs::exists(folder / "restored.fb"));

    const DatabaseFacts original = InspectDatabase(LoadClientLibrary(), database);
    const DatabaseFacts restored = InspectDatabase(LoadClientLibrary(), folder / "restored.fb");
    EXPECT_EQ(original.pageSize, 8192);
    EXPECT_EQ(restored.pageSize, 8192);
    EXPECT_EQ(restored.shutdownMode, 0);
    EXPECT_EQ(restored.activeIndexes, original.activeIndexes);
    EXPECT_GE(original.activeIndexes, 2);
    EXPECT_FALSE(backup.Active());
    EXPECT_FALSE(restore.Active());
    // The engine in this process, and a database without accounts of its own.
    EXPECT_FALSE(original.throughServer);
    EXPECT_FALSE(original.holdsAccounts);

    // A database of accounts (a copy of the installed server's) is told from one without.
    fs::path accounts;
    for (const char* installed : {"/var/lib/firebird/3.0/system/security3.fdb",
                                  "/var/lib/firebird/4.0/system/security4.fdb"})
        if (accounts.empty() && fs::exists(installed))
            accounts = installed;
    ASSERT_FALSE(accounts.empty()) << "no Firebird server installed (scripts/test installs it)";
    fs::copy_file(accounts, folder / "konta.fdb");
    EXPECT_TRUE(InspectDatabase(LoadClientLibrary(), folder / "konta.fdb").holdsAccounts);

    // The kind's default still forces its page size.
    TIBRestoreService forced;
    forced.SetParams(AccountParams());
    forced.LoginPrompt = false;
    Restore(forced, folder / "parts.fbk", folder / "forced.fb");
    EXPECT_EQ(InspectDatabase(LoadClientLibrary(), folder / "forced.fb").pageSize, 4096);
}

TEST_F(ServiceJobs, FailedJobsRaiseTheEnginesText) {
    const std::string missing = folder / "missing.fdb";
    const std::string text = ErrorOf([&] { Backup(missing, folder / "m.fbk"); });
    EXPECT_NE(text.find(missing), std::string::npos) << text;
    EXPECT_NE(text.find("No such file or directory"), std::string::npos) << text;
    EXPECT_FALSE(backup.Active());

    Backup(database, folder / "parts.fbk");
    const std::string exists = ErrorOf([&] { Restore(restore, folder / "parts.fbk", database); });
    EXPECT_NE(exists.find("already exists"), std::string::npos) << exists;
    EXPECT_FALSE(restore.Active());

    EXPECT_THROW(InspectDatabase(LoadClientLibrary(), folder / "parts.fbk"), EIBInterBaseError);
}

// The engine reports a job's failure in the status of the first query after it; a caller that
// only asks whether the job runs must get that error before it ever reads "not running". Firebird
// 3's job thread writes that status unlocked while the job ends: a query made meanwhile garbled
// the text, lost the failure or corrupted the engine's memory (a crash at a later allocation),
// once in several hundred to a few thousand attempts here: the path is repeated.
TEST_F(ServiceJobs, RunningQueryReportsTheFailureOfAnEndedJob) {
    const std::string notADatabase = folder / "parts.fdb.sql";
    for (int attempt = 0; attempt < 300; ++attempt) {
        backup.DatabaseName = notADatabase;
        backup.BackupFile = {folder / "x.fbk"};
        backup.Attach();
        std::string text;
        try {
            backup.ServiceStart(); // a job that fails at once can report it here already
            while (backup.ServiceRunning()) {
            }
        } catch (const EIBInterBaseError& e) {
            text = e.Message();
        }
        EXPECT_NE(text.find(notADatabase), std::string::npos)
            << "attempt " << attempt << ": " << (text.empty() ? "reported no failure" : text);
        EXPECT_FALSE(backup.Active());
    }
}

TEST_F(ServiceJobs, JobAskingForInputFailsInsteadOfWaiting) {
    // "stdin" as the backup file makes the restore read the backup from the client.
    const std::string text = ErrorOf([&] { Restore(restore, "stdin", folder / "in.fb"); });
    EXPECT_FALSE(text.empty());
    EXPECT_FALSE(restore.Active());

    // Read through ReadOutput alone, the request is answered with the end of input.
    restore.BackupFile = {"stdin"};
    restore.DatabaseName = {folder / "in2.fb"};
    restore.Attach();
    restore.ServiceStart();
    const std::string ended = ErrorOf([&] {
        for (int i = 0; i < 10; ++i)
            restore.ReadOutput();
    });
    EXPECT_FALSE(ended.empty()) << "the job did not fail after ten reads";
    if (restore.Active())
        restore.Detach();
}

// Two rows in three deleted and never swept: their old versions are still in the file. The run's
// backup must leave them there (the file is about to be replaced) and still save every live row.
TEST_F(ServiceJobs, BackupLeavesTheGarbageInTheFileItReplaces) {
    const std::string pristine = folder / "pristine.fdb";
    const std::string script = "create database '" + pristine +
                               "' user 'SYSDBA' password 'x' page_size 4096;\n"
                               "create table rows_kept (id integer not null primary key, "
                               "txt varchar(200));\n"
                               "commit;\n"
                               "set term ^;\n"
                               "execute block as declare i integer = 1; begin\n"
                               "  while (i <= 12000) do begin\n"
                               "    insert into rows_kept values (:i, rpad('', 150, 'abc'));\n"
                               "    i = i + 1;\n"
                               "  end\n"
                               "end^\n"
                               "set term ;^\n"
                               "commit;\n"
                               "delete from rows_kept where mod(id, 3) <> 0;\n"
                               "commit;\n";
    const test::IsqlResult made = test::RunIsql("", script);
    ASSERT_EQ(made.status, 0) << made.output;
    const std::string ours = folder / "ours.fdb";
    const std::string collected = folder / "collected.fdb";
    fs::copy_file(pristine, ours);
    fs::copy_file(pristine, collected);
    const int pages = static_cast<int>(fs::file_size(pristine) / 4096);

    Backup(ours, folder / "ours.fbk");
    TIBBackupService collecting;
    ConfigureBackupService(collecting);
    collecting.Options = 0;
    collecting.DatabaseName = collected;
    collecting.BackupFile = {folder / "collected.fbk"};
    RunJob(collecting);

    // Reading through the garbage cleans most pages; our backup only records its own
    // transaction (the header page and the transaction inventory).
    EXPECT_GT(ChangedPages(pristine, collected, 4096), pages / 4) << "no garbage to collect";
    EXPECT_LE(ChangedPages(pristine, ours, 4096), 2) << "of " << pages << " pages";

    Restore(restore, folder / "ours.fbk", folder / "restored.fb");
    const test::IsqlResult counted =
        test::RunIsql(folder / "restored.fb",
                      "select 'rows=' || count(*) || ' deleted=' || count(nullif(mod(id, 3), 0)) "
                      "from rows_kept;\n");
    ASSERT_EQ(counted.status, 0) << counted.output;
    EXPECT_NE(counted.output.find("rows=4000 deleted=0"), std::string::npos) << counted.output;
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // Stop the engine's threads before the process ends, so that the exit code stays ours.
    ShutdownClientLibraries();
    return result;
}
