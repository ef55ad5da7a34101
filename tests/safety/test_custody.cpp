// Other users at every moment of a run, on real databases, with the engine in the mode this
// executable runs it in: the embedded engine's default (one process holds a database exclusively)
// or Classic mode (processes share it), where other users can attach while the jobs run. Whatever
// happens, no commit that the engine acknowledged may be lost, and the file replaced must be the
// one that was backed up.

#include "defrag/DefragTestSupport.h"
#include "defrag/EngineTestMain.h"
#include "defrag/Globals.h"
#include "defrag/PlainErrors.h"
#include "defrag/Run.h"
#include "safety/DatabaseCustody.h"
#include "safety/DatabaseFile.h"
#include "safety/DatabaseLock.h"
#include "services/ClientLibrary.h"
#include "services/DatabaseInspector.h"
#include "services/Errors.h"
#include "services/ServiceComponents.h"
#include "services/StoredSettings.h"
#include "support/LockInAnotherProcess.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tarsel {
namespace {

using namespace test;
using namespace RunTexts;

TEST(OnlyOwnActivity, TheJudgedCountersMustMoveByExactlyTheRunsOwnUse) {
    const OwnActivity own{1, 1};
    const CounterReading first{40, 100};
    using C = Counters;
    const struct {
        const char* name;
        CounterReading second;
        bool both, attachments, transactions; // the verdict when judging these
    } cases[] = {
        {"only the backup", {41, 101}, true, true, true},
        {"someone attached", {42, 101}, false, false, true},
        {"someone attached and started a transaction", {42, 102}, false, false, false},
        {"a transaction of the engine's own collector", {41, 102}, false, true, false},
        {"the backup did not attach", {40, 101}, false, false, true},
        {"another database's counters", {7, 3}, false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OnlyOwnActivity(first, c.second, own, C::Both), c.both) << c.name;
        EXPECT_EQ(OnlyOwnActivity(first, c.second, own, C::Attachments), c.attachments) << c.name;
        EXPECT_EQ(OnlyOwnActivity(first, c.second, own, C::Transactions), c.transactions) << c.name;
    }
}

ino_t InodeOf(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

bool HasRow(const std::string& database, int id) {
    const IsqlResult result = RunIsql(database, "set list on;\nselect count(*) as found_ from t "
                                                "where id = " +
                                                    std::to_string(id) + ";\n");
    return result.output.find("FOUND_                          1") != std::string::npos;
}

std::string InsertAndCommit(int id) {
    return "insert into t values (" + std::to_string(id) + ", 1, 'written meanwhile');\ncommit;\n";
}

// Another user's isql-fb that inserts a row and keeps its transaction open until told to commit.
class OpenTransaction {
public:
    OpenTransaction(const std::string& database, int id, const std::string& readyFile) {
        const std::string command = "isql-fb -q -u SYSDBA -p x '" + database + "' > /dev/null 2>&1";
        pipe_ = ::popen(command.c_str(), "w");
        if (pipe_ == nullptr)
            return;
        std::fprintf(pipe_, "insert into t values (%d, 1, 'held open');\nshell touch '%s';\n", id,
                     readyFile.c_str());
        std::fflush(pipe_);
        for (int i = 0; i < 1000 && !Exists(readyFile); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        open_ = Exists(readyFile);
    }
    ~OpenTransaction() { Commit(); }
    bool Open() const { return open_; }
    // True when isql-fb committed and ended cleanly.
    bool Commit() {
        if (pipe_ == nullptr)
            return false;
        std::fputs("commit;\nexit;\n", pipe_);
        const int status = ::pclose(pipe_);
        pipe_ = nullptr;
        return open_ && status == 0;
    }

private:
    FILE* pipe_ = nullptr;
    bool open_ = false;
};

class CustodyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sample_ = new TempFolder;
        CreateFragmentedDatabase(*sample_ / "sample.fdb", 5000);
        sampleChecksum_ = RowsChecksum(*sample_ / "sample.fdb");
    }
    static void TearDownTestSuite() {
        delete sample_;
        sample_ = nullptr;
    }
    void SetUp() override {
        ConfigureBackupService(backup);
        ConfigureRestoreService(restore);
        environment.temporaryFolder = [this] { return temporary.path() + "/"; };
        AutoStart = false;
    }
    std::string SampleDatabase(const std::string& name = "baza.fdb") {
        const std::string path = folder / name;
        std::filesystem::copy_file(*sample_ / "sample.fdb", path);
        return path;
    }
    // The run's outcome: its failure text, "" for a success, or "engine error" when the engine's
    // error passed out.
    std::string Run(const std::string& database) {
        window.fileName = database;
        try {
            return ArchiwRun(window, backup, restore, environment).failureText;
        } catch (const EIBError& error) {
            std::fprintf(stderr, "the engine's error: %s\n", error.Message().c_str());
            return "engine error";
        }
    }

    static TempFolder* sample_;
    static std::string sampleChecksum_;
    TempFolder folder;
    TempFolder temporary;
    FakeRunWindow window;
    TIBBackupService backup;
    TIBRestoreService restore;
    RunEnvironment environment = RunEnvironment::System();
};
TempFolder* CustodyTest::sample_ = nullptr;
std::string CustodyTest::sampleChecksum_;

// Another user commits a row at one moment of the run, through the engine in this process's mode.
TEST_F(CustodyTest, ACommitAtAnyMomentIsNeverLost) {
    const std::string changed(ChangedMeanwhile);
    const struct {
        const char* name;
        RunPoint point;
        bool acknowledged[2]; // whether the engine takes the commit: {default mode, Classic}
        std::string outcome[2];
    } cases[] = {
        {"as the engine is let in", RunPoint::LockReleased, {true, true}, {"", ""}},
        {"after the backup", RunPoint::BackupEnded, {false, true}, {"", changed}},
        {"after the restore", RunPoint::RestoreEnded, {false, true}, {"", changed}},
        // Held exclusively by this process's engine, the file passes straight to the run's lock.
        {"as the watch lets go", RunPoint::WatchReleased, {false, true}, {"", changed}},
        {"just before the swap", RunPoint::BeforeReplace, {false, false}, {"", ""}},
    };
    const int mode = EngineInClassicMode() ? 1 : 0;
    int id = -100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string db = SampleDatabase("baza" + std::to_string(-id) + ".fdb");
        const ino_t before = InodeOf(db);
        window.log.clear();
        --id;
        bool acknowledged = false;
        environment.reached = [&](RunPoint point) {
            if (point == c.point)
                acknowledged = RunIsql(db, InsertAndCommit(id)).status == 0;
        };
        const std::string outcome = Run(db);

        EXPECT_EQ(acknowledged, c.acknowledged[mode]);
        EXPECT_EQ(outcome, c.outcome[mode]);
        EXPECT_EQ(HasRow(db, id), acknowledged) << "an acknowledged commit was lost";
        if (outcome == changed) {
            EXPECT_EQ(InodeOf(db), before) << "the database was replaced all the same";
        }
        EXPECT_TRUE(FolderEntries(temporary.path()).empty());
    }
}

// A user whose transaction was open before the backup began and who commits after it: the
// backup's snapshot can't hold that row, so the run must not go on.
TEST_F(CustodyTest, ATransactionOpenBeforeTheBackupKeepsTheOriginal) {
    const std::string db = SampleDatabase();
    const ino_t before = InodeOf(db);
    std::unique_ptr<OpenTransaction> other;
    bool committed = false;
    environment.reached = [&](RunPoint point) {
        if (point == RunPoint::LockReleased) {
            other = std::make_unique<OpenTransaction>(db, -7, folder / "ready");
            ASSERT_TRUE(other->Open());
        }
        if (point == RunPoint::BackupEnded)
            committed = other->Commit();
    };
    const std::string outcome = Run(db);
    if (other && !committed)
        committed = other->Commit();

    // Held exclusively by the other process, the database can't be attached by the run at all;
    // shared in Classic mode, the run finds the open transaction before the backup starts.
    EXPECT_EQ(outcome, EngineInClassicMode() ? std::string(ChangedMeanwhile) : "engine error");
    EXPECT_TRUE(committed);
    EXPECT_TRUE(HasRow(db, -7));
    EXPECT_EQ(InodeOf(db), before);
    EXPECT_TRUE(FolderEntries(temporary.path()).empty());
}

TEST_F(CustodyTest, AnotherFileMovedOntoThePathIsNeverOverwritten) {
    const std::string db = SampleDatabase();
    const std::string other = SampleDatabase("nowa.fdb");
    ASSERT_EQ(RunIsql(other, InsertAndCommit(-9)).status, 0);
    std::string moved;
    environment.reached = [&](RunPoint point) {
        if (point == RunPoint::BackupEnded) {
            moved = ReadAll(other);
            ASSERT_EQ(std::rename(other.c_str(), db.c_str()), 0);
        }
    };
    const std::string outcome = Run(db);
    EXPECT_EQ(outcome, ChangedMeanwhile);
    EXPECT_EQ(ReadAll(db), moved);
    EXPECT_TRUE(HasRow(db, -9));
    EXPECT_TRUE(FolderEntries(temporary.path()).empty());
}

// A database in single-user shutdown takes one attachment at a time, so the run can't hold its
// watch through the jobs; an administrator who slips in between them must still be noticed.
TEST_F(CustodyTest, ASingleUserDatabaseIsCompactedAndACommitBetweenTheJobsIsNeverLost) {
    for (const bool commitBetween : {false, true}) {
        SCOPED_TRACE(commitBetween ? "a commit after the backup" : "nobody else");
        const std::string db = SampleDatabase(commitBetween ? "pojedyncza2.fdb" : "pojedyncza.fdb");
        ASSERT_EQ(std::system(
                      ("gfix -shut single -force 0 -user SYSDBA -password x '" + db + "'").c_str()),
                  0);
        bool acknowledged = false;
        environment.reached = [&](RunPoint point) {
            if (commitBetween && point == RunPoint::BackupEnded)
                acknowledged = RunIsql(db, InsertAndCommit(-11)).status == 0;
        };
        const std::string outcome = Run(db);
        EXPECT_EQ(acknowledged, commitBetween);
        EXPECT_EQ(outcome, commitBetween ? std::string(ChangedMeanwhile) : "");
        EXPECT_EQ(HasRow(db, -11), acknowledged);
        EXPECT_TRUE(FolderEntries(temporary.path()).empty());
    }
}

// A read-only database's header counters never move, whoever attaches: it is compacted in every
// engine mode, also in single-user shutdown. An administrator who makes it writable, commits a
// row and makes it read-only again while the restore runs must still be noticed.
TEST_F(CustodyTest, AReadOnlyDatabaseIsJudgedByWhatCanChangeInIt) {
    const struct {
        const char* name;
        bool singleUser;
        bool writtenMeanwhile;
    } cases[] = {
        {"read-only", false, false},
        {"read-only in single-user shutdown", true, false},
        {"read-only, written meanwhile", false, true},
        {"read-only in single-user shutdown, written meanwhile", true, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string db = SampleDatabase("tylko" + std::to_string(++n) + ".fdb");
        const auto gfix = [&](const std::string& options) {
            return std::system(
                ("gfix " + options + " -user SYSDBA -password x '" + db + "' >/dev/null 2>&1")
                    .c_str());
        };
        ASSERT_EQ(gfix("-mode read_only"), 0);
        if (c.singleUser) {
            ASSERT_EQ(gfix("-shut single -force 0"), 0);
        }
        const ino_t before = InodeOf(db);
        bool acknowledged = false;
        environment.reached = [&](RunPoint point) {
            if (c.writtenMeanwhile && point == RunPoint::RestoreEnded &&
                gfix("-mode read_write") == 0)
                acknowledged = RunIsql(db, InsertAndCommit(-20 - n)).status == 0 &&
                               gfix("-mode read_only") == 0;
        };
        const std::string outcome = Run(db);
        // Held exclusively by this process's engine, the database takes nobody else meanwhile.
        EXPECT_EQ(outcome, acknowledged ? std::string(ChangedMeanwhile) : "");
        EXPECT_EQ(HasRow(db, -20 - n), acknowledged) << "an acknowledged commit was lost";
        EXPECT_EQ(InodeOf(db) == before, acknowledged);
        EXPECT_TRUE(FolderEntries(temporary.path()).empty());
    }
}

// A second name given to the database during the run would keep the old file after the swap:
// one database would become two, so nothing is replaced.
TEST_F(CustodyTest, ASecondNameGivenDuringTheRunKeepsTheOriginal) {
    const std::string db = SampleDatabase();
    const std::string alias = folder / "alias.fdb";
    const ino_t before = InodeOf(db);
    environment.reached = [&](RunPoint point) {
        if (point == RunPoint::RestoreEnded) {
            ASSERT_EQ(::link(db.c_str(), alias.c_str()), 0);
        }
    };
    EXPECT_EQ(Run(db), ChangedMeanwhile);
    EXPECT_EQ(InodeOf(db), before);
    EXPECT_EQ(InodeOf(alias), before);
}

TEST_F(CustodyTest, APlainWriteJustBeforeTheSwapKeepsTheOriginal) {
    const std::string db = SampleDatabase();
    std::string changed;
    environment.reached = [&](RunPoint point) {
        if (point == RunPoint::BeforeReplace) {
            std::ofstream(db, std::ios::binary | std::ios::app) << "x";
            changed = ReadAll(db);
        }
    };
    EXPECT_EQ(Run(db), ChangedMeanwhile);
    EXPECT_EQ(ReadAll(db), changed);
    EXPECT_EQ(window.log[window.log.size() - 3], "errors:" + std::string(ChangedMeanwhile));
}

// Two databases, each with a row of its own, whose names someone else changes at one moment of
// the run. Whatever the names, each file keeps its own row and the other's never: the run works
// on the file it locked, or leaves both alone.
class TwoDatabases {
public:
    TwoDatabases(const std::string& ours, const std::string& theirs)
        : ours_(ours), theirs_(theirs) {
        EXPECT_EQ(RunIsql(ours, InsertAndCommit(OurRow)).status, 0);
        EXPECT_EQ(RunIsql(theirs, InsertAndCommit(TheirRow)).status, 0);
        theirInode_ = InodeOf(theirs);
    }
    // Neither row is lost and neither file took the other's place, wherever they are now.
    void ExpectBothWhole(const std::string& oursNow, const std::string& theirsNow) const {
        EXPECT_TRUE(HasRow(oursNow, OurRow)) << "our database lost its row";
        EXPECT_FALSE(HasRow(oursNow, TheirRow)) << "our database holds the other's rows";
        EXPECT_TRUE(HasRow(theirsNow, TheirRow)) << "the other database lost its row";
        EXPECT_FALSE(HasRow(theirsNow, OurRow)) << "the other database was replaced";
        EXPECT_EQ(InodeOf(theirsNow), theirInode_) << "the other database was replaced";
    }
    static constexpr int OurRow = -21;
    static constexpr int TheirRow = -22;

private:
    std::string ours_, theirs_;
    ino_t theirInode_;
};

void Exchange(const std::string& a, const std::string& b) {
    ASSERT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0);
}

// The names of the database and of another one exchanged at a moment of the run: the engine may
// be given a path that leads to the other file, and the swap's name may hold it. Nothing of
// either may be lost, and the run must not put a copy of one in place of the other.
TEST_F(CustodyTest, NamesExchangedAtAnyMomentNeverCostEitherDatabaseItsRows) {
    const std::string changed(ChangedMeanwhile);
    for (const RunPoint point :
         {RunPoint::OwnNameMade, RunPoint::LockReleased, RunPoint::WatchAttached,
          RunPoint::BackupEnded, RunPoint::RestoreEnded, RunPoint::BeforeReplace}) {
        SCOPED_TRACE(static_cast<int>(point));
        const std::string db = SampleDatabase("wymiana" + std::to_string(int(point)) + ".fdb");
        const std::string other = SampleDatabase("inna" + std::to_string(int(point)) + ".fdb");
        const TwoDatabases both(db, other);
        environment.reached = [&](RunPoint now) {
            if (now == point)
                Exchange(db, other);
        };
        EXPECT_EQ(Run(db), changed);
        both.ExpectBothWhole(other, db); // exchanged: ours is under the other name now
        EXPECT_TRUE(FolderEntries(temporary.path()).empty());
    }
}

// The names exchanged while the engine works and exchanged back before the swap: the engine was
// given the run's own name of the locked file, so every job read that file, whatever the user's
// name led to meanwhile, and the database is compacted with its own rows; the other is untouched.
TEST_F(CustodyTest, NamesExchangedWhileTheEngineWorksNeverLeadItToTheOtherFile) {
    const std::pair<RunPoint, RunPoint> spans[] = {
        {RunPoint::LockReleased, RunPoint::RestoreEnded},  // the watch and both jobs
        {RunPoint::WatchAttached, RunPoint::BackupEnded}}; // the backup
    int n = 0;
    for (const auto& span : spans) {
        // Plain copies: a lambda may not capture a structured binding before C++20's fix of it
        // (clang 14).
        const RunPoint away = span.first, back = span.second;
        SCOPED_TRACE(static_cast<int>(away));
        const std::string db = SampleDatabase("tam" + std::to_string(++n) + ".fdb");
        const std::string other = SampleDatabase("obca" + std::to_string(n) + ".fdb");
        const TwoDatabases both(db, other);
        const std::string rows = RowsChecksum(db);
        const ino_t before = InodeOf(db);
        environment.reached = [&](RunPoint now) {
            if (now == away || now == back)
                Exchange(db, other);
        };
        EXPECT_EQ(Run(db), "");
        both.ExpectBothWhole(db, other);
        EXPECT_NE(InodeOf(db), before) << "the database was not compacted";
        EXPECT_EQ(RowsChecksum(db), rows);
        // The run's own name is gone with the run.
        EXPECT_EQ(FolderEntries(folder.path()).size(), 2u * n);
    }
}

// A debugger holds the run inside the swap while someone moves another database onto the name:
// the swap itself must replace only the file that was locked, so it gives the name back, says
// the database changed and removes the restored file.
TEST_F(CustodyTest, TheSwapReplacesOnlyTheLockedFileEvenWhenTheNameChangesInsideIt) {
    const std::string db = SampleDatabase("podmiana.fdb");
    const std::string other = SampleDatabase("inna.fdb");
    const TwoDatabases both(db, other);
    const std::string moved = folder / "przeniesiona.fdb";
    environment.replaceDatabase = [&](const std::string& restored, const SwapTarget& target) {
        ::rename(db.c_str(), moved.c_str());
        ::rename(other.c_str(), db.c_str());
        return ReplaceDatabase(restored, target);
    };
    const std::string outcome = Run(db);
    EXPECT_EQ(outcome, ChangedMeanwhile);
    both.ExpectBothWhole(moved, db);
    EXPECT_EQ(FolderEntries(temporary.path()), std::vector<std::string>{});
}

// A relative name whose folder is renamed, and another database put where it was, before the
// engine opens the database: the name was resolved once, so the run goes on with the file it
// locked, wherever its folder is now, and the other database is left as it was.
TEST_F(CustodyTest, AFolderRenamedMeanwhileLeadsTheEngineToTheLockedFileStill) {
    const std::string data = folder / "dane";
    const std::string renamed = folder / "dane.stare";
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    const std::string db = SampleDatabase("dane/baza.fdb");
    const std::string other = SampleDatabase("inna.fdb");
    const TwoDatabases both(db, other);
    const std::string rows = RowsChecksum(db);
    const std::string before = std::filesystem::current_path();
    ASSERT_EQ(::chdir(data.c_str()), 0);
    environment.reached = [&](RunPoint now) {
        if (now != RunPoint::LockReleased)
            return;
        ASSERT_EQ(std::rename(data.c_str(), renamed.c_str()), 0);
        ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
        ASSERT_EQ(std::rename(other.c_str(), (data + "/baza.fdb").c_str()), 0);
    };
    const std::string outcome = Run("baza.fdb");
    ASSERT_EQ(::chdir(before.c_str()), 0);
    EXPECT_EQ(outcome, "");
    both.ExpectBothWhole(renamed + "/baza.fdb", data + "/baza.fdb");
    EXPECT_EQ(RowsChecksum(renamed + "/baza.fdb"), rows) << "the compacted database lost rows";
}

// A first look that goes by the run's own name meets `planted` there: the two are exchanged just
// before the engine opens it and put back right after.
std::function<DatabaseFacts(const std::string&)> FirstLookThroughPlanted(const std::string& planted,
                                                                         bool& exchanged) {
    return [planted, &exchanged](const std::string& path) {
        const auto own = path.find("/.tarsel-");
        if (exchanged || own == std::string::npos)
            return InspectDatabase(LoadClientLibrary(), path);
        const std::string ownName = path.substr(0, path.find('/', own + 1));
        exchanged = true;
        Exchange(ownName, planted);
        const DatabaseFacts facts = InspectDatabase(LoadClientLibrary(), path);
        Exchange(ownName, planted);
        return facts;
    };
}

// Another account that may write into the database's folder exchanges the run's own name (its
// ".tarsel-XXXXXX" folder) for a folder of its own holding another database with other settings,
// between the moment the first look's path is made and the engine's open, and puts it back right
// after: what the first look read is not the locked file, so the run ends with the "changed" text
// and both databases stay as they were.
TEST_F(CustodyTest, TheRunsOwnNameExchangedDuringTheFirstLookReplacesNothing) {
    const std::string db = SampleDatabase();
    const std::string planted = folder / "podrzucona";
    ASSERT_EQ(::mkdir(planted.c_str(), 0711), 0);
    ASSERT_TRUE(CreateSmallDatabase(planted + "/baza.fdb", 4096));
    const ino_t before = InodeOf(db);
    const ino_t plantedInode = InodeOf(planted + "/baza.fdb");
    bool exchanged = false;
    environment.inspect = FirstLookThroughPlanted(planted, exchanged);
    EXPECT_EQ(Run(db), ChangedMeanwhile);
    EXPECT_TRUE(exchanged) << "the first look did not go by the run's own name";
    EXPECT_EQ(InodeOf(db), before);
    EXPECT_EQ(RowsChecksum(db), sampleChecksum_);
    EXPECT_EQ(PageSizeOf(db), 8192);
    EXPECT_EQ(InodeOf(planted + "/baza.fdb"), plantedInode);
    EXPECT_EQ(PageSizeOf(planted + "/baza.fdb"), 4096);
    EXPECT_TRUE(FolderEntries(temporary.path()).empty());
}

// Through a server, a database's owner is kept only under the owner's login, so a planted database
// of another owner is one whose owner can't stay: a refusal judged from what the first look read
// in the planted folder would name the planted database's owner. It is not the locked file, so the
// run ends with the "changed" text and names nobody.
TEST_F(CustodyTest, TheRunsOwnNameExchangedForADatabaseOfAnotherOwnerNamesNoOwner) {
    const std::string db = SampleDatabase();
    const std::string planted = folder / "podrzucona";
    ASSERT_EQ(::mkdir(planted.c_str(), 0711), 0);
    const IsqlResult made =
        RunIsql("", "create database '" + planted + "/baza.fdb' user 'INTRUZ';\ncommit;\n");
    ASSERT_EQ(made.status, 0) << made.output;
    const ino_t before = InodeOf(db);
    const auto keepOwner = environment.restoreAccount;
    // As a server answers a run that knows no password of that login.
    environment.restoreAccount =
        [&](const std::string& owner) -> std::optional<std::vector<std::string>> {
        if (owner == "INTRUZ")
            return std::nullopt;
        return keepOwner(owner);
    };
    bool exchanged = false;
    environment.inspect = FirstLookThroughPlanted(planted, exchanged);
    const std::string outcome = Run(db);
    EXPECT_TRUE(exchanged) << "the first look did not go by the run's own name";
    EXPECT_EQ(outcome, ChangedMeanwhile);
    EXPECT_EQ(outcome.find("INTRUZ"), std::string::npos) << outcome;
    EXPECT_EQ(InodeOf(db), before);
    EXPECT_EQ(RowsChecksum(db), sampleChecksum_);
    EXPECT_TRUE(FolderEntries(temporary.path()).empty());
}

// Another embedded engine opens the database just as the run's lets go of it: the run's engine
// meets that engine's lock with its own words for it ("Database already opened with engine
// instance, incompatible with current"), a state that passes like any other open elsewhere.
TEST_F(CustodyTest, AnotherEngineOpeningTheDatabaseAsTheRunLetsGoIsOpenElsewhere) {
    const std::string db = SampleDatabase();
    const ino_t before = InodeOf(db);
    // The other engine is another process, which holds its lock until the test ends.
    std::unique_ptr<LockInAnotherProcess> other;
    environment.reached = [&](RunPoint now) {
        if (now != RunPoint::LockReleased || other)
            return;
        other = std::make_unique<LockInAnotherProcess>(db);
        ASSERT_TRUE(other->Held());
    };
    window.fileName = db;
    std::string message;
    try {
        const RunOutcome outcome = ArchiwRun(window, backup, restore, environment);
        message = outcome.failureText;
    } catch (const Exception& error) {
        message = error.Message();
    }
    EXPECT_TRUE(other) << "the lock was never let go";
    EXPECT_TRUE(IsOpenElsewhere(message)) << message;
    other.reset();
    EXPECT_EQ(InodeOf(db), before);
    EXPECT_EQ(RowsChecksum(db), sampleChecksum_);
}

// Where a file system can't exchange two names, a move is two renames, and a name caught between
// them leads nowhere: the engine's open of the run's own name finds no file, and the run ends with
// the "changed" text, the database whole.
TEST_F(CustodyTest, ANameCaughtBetweenTwoRenamesIsTheChangedText) {
    const std::string db = SampleDatabase();
    const ino_t before = InodeOf(db);
    bool moved = false;
    environment.inspect = [&](const std::string& path) {
        const auto own = path.find("/.tarsel-");
        if (moved || own == std::string::npos)
            return InspectDatabase(LoadClientLibrary(), path);
        const std::string ownName = path.substr(0, path.find('/', own + 1));
        const std::string away = ownName + "-przenoszona";
        moved = true;
        EXPECT_EQ(std::rename(ownName.c_str(), away.c_str()), 0);
        const auto putBack = [&] { EXPECT_EQ(std::rename(away.c_str(), ownName.c_str()), 0); };
        try {
            const DatabaseFacts facts = InspectDatabase(LoadClientLibrary(), path);
            putBack();
            return facts;
        } catch (...) {
            putBack();
            throw;
        }
    };
    EXPECT_EQ(Run(db), ChangedMeanwhile);
    EXPECT_TRUE(moved) << "the first look did not go by the run's own name";
    EXPECT_EQ(InodeOf(db), before);
    EXPECT_EQ(RowsChecksum(db), sampleChecksum_);
    EXPECT_TRUE(FolderEntries(temporary.path()).empty());
}

// A symbolic link pointed at another database during the run: the run locked the file the link
// led to; the name no longer leads there, so nothing is replaced.
TEST_F(CustodyTest, ALinkPointedElsewhereMeanwhileReplacesNothing) {
    for (const RunPoint point : {RunPoint::LockReleased, RunPoint::BeforeReplace}) {
        SCOPED_TRACE(static_cast<int>(point));
        const std::string target = SampleDatabase("cel" + std::to_string(int(point)) + ".fdb");
        const std::string other = SampleDatabase("inny" + std::to_string(int(point)) + ".fdb");
        const TwoDatabases both(target, other);
        const std::string link = folder / ("link" + std::to_string(int(point)) + ".fdb");
        ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
        environment.reached = [&](RunPoint now) {
            if (now != point)
                return;
            const std::string fresh = link + ".new";
            ASSERT_EQ(::symlink(other.c_str(), fresh.c_str()), 0);
            ASSERT_EQ(std::rename(fresh.c_str(), link.c_str()), 0);
        };
        EXPECT_EQ(Run(link), ChangedMeanwhile);
        both.ExpectBothWhole(target, other);
    }
}

// An administrator changes the settings of a database in single-user shutdown while the run
// restores it (gfix can attach then: the run's watch had to let go). Putting the restored file
// in place would undo the change, so nothing is replaced.
TEST_F(CustodyTest, SettingsChangedDuringTheRunAreNeverUndone) {
    const struct {
        const char* name;
        const char* command;
    } cases[] = {
        {"brought online", "-online normal"},
        {"another sweep interval", "-housekeeping 777"},
        {"asynchronous writes", "-write async"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string db = SampleDatabase("ustawienia" + std::to_string(++n) + ".fdb");
        const auto gfix = [&](const std::string& options) {
            return std::system(
                ("gfix " + options + " -user SYSDBA -password x '" + db + "' >/dev/null 2>&1")
                    .c_str());
        };
        ASSERT_EQ(gfix("-shut single -force 0"), 0);
        const ino_t before = InodeOf(db);
        int changedBy = -1;
        environment.reached = [&](RunPoint point) {
            if (point == RunPoint::RestoreEnded)
                changedBy = gfix(c.command);
        };
        EXPECT_EQ(Run(db), ChangedMeanwhile);
        EXPECT_EQ(changedBy, 0);
        EXPECT_EQ(InodeOf(db), before) << "the restored file undid the change";
        EXPECT_TRUE(FolderEntries(temporary.path()).empty());
    }
}

// Where the engine reads a copy (the move to Firebird 4's format), the first lock is held to the
// swap: no engine can attach meanwhile, and a write, a second name or another file under the name
// still keeps the swap from replacing anything.
TEST(CustodyKeptLocked, NothingAttachesAndAnyChangeKeepsTheOriginal) {
    const struct {
        const char* meanwhile;
        std::function<void(const std::string& database)> act;
        bool mayReplace;
    } cases[] = {
        {"nothing", [](const std::string&) {}, true},
        {"a plain write",
         [](const std::string& database) {
             const FileHandle file(::open(database.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
             ASSERT_EQ(::write(file.get(), "x", 1), 1);
         },
         false},
        {"a second name",
         [](const std::string& database) {
             ASSERT_EQ(::link(database.c_str(), (database + ".2").c_str()), 0);
         },
         false},
        {"another file under the name",
         [](const std::string& database) {
             ASSERT_EQ(::rename(database.c_str(), (database + ".aside").c_str()), 0);
             WriteAll(database, "other");
         },
         false},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        const std::string database = folder / "baza.fdb";
        ASSERT_TRUE(CreateSmallDatabase(database));
        std::optional<DatabaseFile> file = DatabaseFile::Resolve(database);
        ASSERT_TRUE(file) << c.meanwhile;
        DatabaseCustody custody(std::move(*file), nullptr, nullptr, nullptr);
        ASSERT_TRUE(custody.KeepTheLock()) << c.meanwhile;
        EXPECT_FALSE(DatabaseLock::TryAcquire(database)) << c.meanwhile;
        const IsqlResult attached = RunIsql(database, "select 1 from rdb$database;\n");
        EXPECT_NE(attached.status, 0) << c.meanwhile << ": " << attached.output;
        c.act(database);
        EXPECT_EQ(custody.MayReplace(), c.mayReplace) << c.meanwhile;
    }
}

} // namespace
} // namespace tarsel
