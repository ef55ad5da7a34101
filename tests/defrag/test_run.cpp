// The whole run on real databases with the embedded engine, the window replaced by a fake that
// records every text; seams of the run's environment stand in for faults the engine can't make.

#include "DefragTestSupport.h"
#include "defrag/Globals.h"
#include "defrag/PlainErrors.h"
#include "defrag/Run.h"
#include "safety/DatabaseRefusals.h"
#include "safety/DatabaseSwap.h"
#include "safety/FileCopy.h"
#include "safety/FileFunctions.h"
#include "services/ClientLibrary.h"
#include "services/DatabaseInspector.h"
#include "services/Errors.h"
#include "services/ServiceComponents.h"
#include "services/StoredSettings.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <optional>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tarsel {
namespace {

using namespace test;
using namespace RunTexts;
using Log = std::vector<std::string>;

// Compares file contents without printing megabytes when they differ.
::testing::AssertionResult HoldsBytes(const std::string& path, const std::string& bytes) {
    const std::string content = ReadAll(path);
    if (content == bytes)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << path << " holds " << content.size() << " bytes, not the expected " << bytes.size();
}

// The engine's threads must end before the process does.
class EngineShutdown : public ::testing::Environment {
public:
    void TearDown() override { ShutdownClientLibraries(); }
};
const auto* const engineShutdown = ::testing::AddGlobalTestEnvironment(new EngineShutdown);

ino_t InodeOf(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

std::string S(std::string_view text) {
    return std::string(text);
}

class RunTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sample_ = new TempFolder;
        CreateFragmentedDatabase(*sample_ / "sample.fdb", 20000);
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
        environment.clock = [] { return TimeOfDay{14, 5, 7}; };
        // The engine writes into every database it attaches (header and transaction pages), the
        // run's first look at the original included (through the user's name and then through
        // its own): what the run then finds is kept here.
        environment.inspect = [this](const std::string& path) {
            const DatabaseFacts facts = InspectDatabase(LoadClientLibrary(), path);
            if (path.rfind(temporary.path(), 0) != 0)
                firstLook = ReadAll(path);
            return facts;
        };
        AutoStart = false;
    }
    void TearDown() override { AutoStart = false; }

    // A fresh copy of the fragmented sample database in the test's folder.
    std::string SampleDatabase(const TempFolder& where, const std::string& name = "baza.fdb") {
        const std::string path = where / name;
        std::filesystem::copy_file(*sample_ / "sample.fdb", path);
        return path;
    }
    RunOutcome Run(const std::string& fileName, bool copy = false) {
        window.fileName = fileName;
        window.copyTicked = copy;
        return ArchiwRun(window, backup, restore, environment);
    }
    void ExpectNothingLeftInTheTemporaryFolder() {
        EXPECT_TRUE(FolderEntries(temporary.path()).empty());
    }
    // The run's own folder inside the temporary folder.
    std::string FolderOfRun() {
        const auto entries = FolderEntries(temporary.path());
        return entries.size() == 1 ? temporary / entries[0] : std::string();
    }

    static TempFolder* sample_;
    static std::string sampleChecksum_;
    std::string firstLook; // the database's bytes right after the run inspected it
    TempFolder folder;
    TempFolder temporary;
    FakeRunWindow window;
    TIBBackupService backup;
    TIBRestoreService restore;
    RunEnvironment environment = RunEnvironment::System();
};
TempFolder* RunTest::sample_ = nullptr;
std::string RunTest::sampleChecksum_;

// The bar's figures split into phases, each beginning where the bar lost its figure (-1).
std::vector<std::vector<int>> ProgressPhases(const std::vector<int>& figures) {
    std::vector<std::vector<int>> phases;
    for (int figure : figures) {
        if (figure < 0)
            phases.emplace_back();
        else if (!phases.empty())
            phases.back().push_back(figure);
    }
    return phases;
}

std::string SizeText(std::int64_t bytes) {
    return S(SizeBefore) + SizeFigureText(bytes) + S(KB);
}

TEST_F(RunTest, CompactsTheDatabaseKeepingEveryRowAndShowsEachPhase) {
    const std::string db = SampleDatabase(folder);
    WriteAll(folder / "baza.bak", "an older safety copy");

    const RunOutcome outcome = Run(db, /*copy=*/true);
    const std::string& original = firstLook;

    ASSERT_EQ(outcome.kind, RunOutcome::Kind::Succeeded) << outcome.failureText;
    const auto after = static_cast<std::int64_t>(std::filesystem::file_size(db));
    EXPECT_LT(after, static_cast<std::int64_t>(original.size()) / 2);
    EXPECT_EQ(RowsChecksum(db), sampleChecksum_);
    EXPECT_EQ(PageSizeOf(db), 8192);
    EXPECT_TRUE(HoldsBytes(folder / "baza.bak", original));
    EXPECT_EQ(FolderEntries(folder.path()).size(), 2u);
    ExpectNothingLeftInTheTemporaryFolder();
    EXPECT_EQ(DbFileName, db);
    EXPECT_EQ(CopyFileName, folder / "baza.bak");
    EXPECT_NE(BackupFileName.find("/baza.fdb 14-5-07.fbk"), std::string::npos);
    EXPECT_EQ(BackupFileName.rfind(temporary.path() + "/tarsel-", 0), 0u);

    const std::string sizeBefore = SizeText(static_cast<std::int64_t>(original.size()));
    const Log expected{
        "enabled:0",
        "info:" + S(CopyingTo) + folder / "baza.bak",
        "sizes:" + sizeBefore,
        "busy:1",
        "info:" + S(BackingUp),
        "info:" + S(BackupOk), // the backup streams into the restore: both run meanwhile
        "info:" + S(Restoring),
        "busy:0",
        "info:" + S(RestoreOk),
        "info:" + S(CopyingBack),
        "info:" + S(Done),
        "sizes:" + sizeBefore + S(SizeAfter) + SizeFigureText(after) + S(KB),
        "busy:0",
        "enabled:1",
    };
    EXPECT_EQ(window.log, expected);
    EXPECT_GT(window.waits, 0);   // the window handled events during the jobs and the copies
    EXPECT_EQ(window.wakeUps, 4); // and the end of each job and copy woke the wait at once
    EXPECT_FALSE(backup.Active());
    EXPECT_FALSE(restore.Active());

    // Safety copy, the backup streamed into the restore (one figure for both), copy back: each
    // begins without a figure, only grows and ends full.
    const std::vector<std::vector<int>> phases = ProgressPhases(window.progress);
    ASSERT_EQ(phases.size(), 3u) << ::testing::PrintToString(window.progress);
    for (const std::vector<int>& figures : phases) {
        EXPECT_EQ(figures.back(), 100) << ::testing::PrintToString(window.progress);
        EXPECT_TRUE(std::is_sorted(figures.begin(), figures.end()))
            << ::testing::PrintToString(window.progress);
    }
}

TEST_F(RunTest, TooLittleRoomInTheTemporaryFolderEndsTheRunBeforeAnythingIsTouched) {
    const std::string db = SampleDatabase(folder);
    const std::string original = ReadAll(db);
    std::string askedAbout;
    environment.freeSpace = [&](const std::string& where) {
        askedAbout = where;
        return std::optional<std::int64_t>(4096);
    };
    const RunOutcome outcome = Run(db, /*copy=*/true);

    const std::string text = *TemporarySpaceShortage(temporary.path() + "/", 4096,
                                                     static_cast<std::int64_t>(original.size()));
    EXPECT_EQ(askedAbout, temporary.path() + "/");
    EXPECT_EQ(outcome.failureText, text);
    EXPECT_EQ(window.log, (Log{"enabled:0", "errors:" + text, "busy:0", "enabled:1"}));
    // The engine rewrites the header when the run reads the database's facts; nothing else.
    EXPECT_EQ(ReadAll(db).size(), original.size());
    EXPECT_EQ(RowsChecksum(db), sampleChecksum_);
    EXPECT_EQ(FolderEntries(folder.path()).size(), 1u); // no safety copy
    ExpectNothingLeftInTheTemporaryFolder();

    environment.freeSpace = [&](const std::string&) {
        return std::optional<std::int64_t>(original.size());
    };
    EXPECT_EQ(Run(db).kind, RunOutcome::Kind::Succeeded); // room for the database is enough
}

TEST_F(RunTest, TheCopiesRunOffTheWindowThreadAndAFullDiskBesideTheDatabaseIsSaidPlainly) {
    const std::string db = SampleDatabase(folder);
    const std::string original = ReadAll(db);
    const auto windowThread = std::this_thread::get_id();
    std::optional<std::thread::id> copiedOn, replacedOn;
    environment.copyFile = [&](const std::string& from, const std::string& to) {
        copiedOn = std::this_thread::get_id();
        return WriteSafetyCopy(from, to);
    };
    environment.replaceDatabase = [&](const std::string&, const SwapTarget&) {
        replacedOn = std::this_thread::get_id();
        errno = ENOSPC;
        return false;
    };
    const RunOutcome outcome = Run(db, /*copy=*/true);

    ASSERT_TRUE(copiedOn && replacedOn);
    EXPECT_NE(*copiedOn, windowThread);
    EXPECT_NE(*replacedOn, windowThread);
    EXPECT_EQ(outcome.failureText, CopyBackFailureText(ENOSPC, db));
    EXPECT_NE(outcome.failureText.find("No space left on device"), std::string::npos);
    EXPECT_EQ(ReadAll(folder / "baza.bak").size(), original.size());
    EXPECT_EQ(RowsChecksum(folder / "baza.bak"), sampleChecksum_);
    EXPECT_TRUE(Exists(FolderOfRun() + "/baza.fdb 14-5-07.fb")); // kept for the user
}

TEST_F(RunTest, AnAutomaticRunOnAnotherFileSystemClosesTheWindowAfterSuccess) {
    struct stat shm {
    }, tmp{};
    if (::stat("/dev/shm", &shm) != 0 || ::stat("/tmp", &tmp) != 0 || shm.st_dev == tmp.st_dev)
        GTEST_SKIP() << "no second file system (/dev/shm) to put the database on";
    TempFolder elsewhere("/dev/shm");
    const std::string db = SampleDatabase(elsewhere);
    ::chmod(db.c_str(), 0640);
    AutoStart = true;

    // Quotes around and inside the name are dropped.
    const RunOutcome outcome = Run("\"" + elsewhere.path() + "/ba\"za.fdb\"");

    ASSERT_EQ(outcome.kind, RunOutcome::Kind::Succeeded) << outcome.failureText;
    EXPECT_EQ(DbFileName, db);
    EXPECT_EQ(RowsChecksum(db), sampleChecksum_);
    struct stat info {};
    ::stat(db.c_str(), &info);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(FolderEntries(elsewhere.path()).size(), 1u); // nothing left beside it
    ExpectNothingLeftInTheTemporaryFolder();
    ASSERT_GE(window.log.size(), 2u);
    EXPECT_EQ(window.log[window.log.size() - 2], "enabled:1");
    EXPECT_EQ(window.log.back(), "close");
}

// Where the file system offers no exchange of two names, the swap and the safety copy move the
// name aside into a folder of their own beside the database first: the run succeeds and leaves
// nothing, beside the database or in the temporary folder, on the temporary folder's file system
// and on another. Where it offers a plain rename only (exFAT through FUSE), the run is refused
// before any work with the reason, and nothing changes.
TEST_F(RunTest, WithoutAnExchangeOfNamesTheRunSwapsAndLeavesNothing) {
    std::vector<std::string> parents{""};
    struct stat shm {};
    struct stat tmp {};
    if (::stat("/dev/shm", &shm) == 0 && ::stat(temporary.path().c_str(), &tmp) == 0 &&
        shm.st_dev != tmp.st_dev)
        parents.push_back("/dev/shm");
    for (const RenameCalls calls : {RenameCalls::WithoutExchange, RenameCalls::PlainRenameOnly}) {
        for (const std::string& parent : parents) {
            const bool refused = calls == RenameCalls::PlainRenameOnly;
            SCOPED_TRACE((parent.empty() ? std::string("beside TMPDIR") : parent) +
                         (refused ? ", with a plain rename only" : ", without an exchange"));
            UseRenameCallsForTests(calls);
            const TempFolder where = parent.empty() ? TempFolder() : TempFolder(parent);
            const std::string db = SampleDatabase(where);
            WriteAll(where / "baza.bak", "an older safety copy");
            const std::string before = ReadAll(db);
            firstLook.clear();
            const RunOutcome outcome = Run(db, /*copy=*/true);
            UseRenameCallsForTests(RenameCalls::Offered);
            if (refused) {
                ASSERT_EQ(outcome.kind, RunOutcome::Kind::Failed);
                EXPECT_NE(outcome.failureText.find("zamiany nazw"), std::string::npos)
                    << outcome.failureText;
                EXPECT_EQ(ReadAll(db), before); // not even attached
                EXPECT_EQ(ReadAll(where / "baza.bak"), "an older safety copy");
            } else {
                ASSERT_EQ(outcome.kind, RunOutcome::Kind::Succeeded) << outcome.failureText;
                EXPECT_EQ(RowsChecksum(db), sampleChecksum_);
                EXPECT_TRUE(HoldsBytes(where / "baza.bak", firstLook));
            }
            EXPECT_EQ(FolderEntries(where.path()).size(), 2u);
            ExpectNothingLeftInTheTemporaryFolder();
        }
    }
}

// Without an exchange, another database moved onto the name in the instant the swap has made it
// free keeps it, whole; the run's own database, which can't go back, lies beside it, and both
// this run's text and the next run's say where. Once the user has put it back, a run compacts it.
TEST_F(RunTest, WithoutAnExchangeADatabaseThatCannotGoBackIsNamedWhereItLies) {
    for (const std::string& parent : {std::string(), std::string("/dev/shm")}) {
        SCOPED_TRACE(parent.empty() ? "beside TMPDIR" : parent);
        if (!parent.empty() && !test::Exists(parent))
            continue;
        const TempFolder where = parent.empty() ? TempFolder() : TempFolder(parent);
        const std::string db = SampleDatabase(where);
        const std::string other = where / "inna.fdb";
        std::filesystem::copy_file(db, other);
        const std::string otherDigest = ReadAll(other);
        struct stat otherState {};
        ASSERT_EQ(::stat(other.c_str(), &otherState), 0);
        UseRenameCallsForTests(RenameCalls::WithoutExchange);
        OnMovedAsideForTests([&] { ASSERT_EQ(::rename(other.c_str(), db.c_str()), 0); });
        const RunOutcome outcome = Run(db, /*copy=*/false);
        OnMovedAsideForTests({});
        UseRenameCallsForTests(RenameCalls::Offered);
        ASSERT_EQ(outcome.kind, RunOutcome::Kind::Failed);
        // The other database holds the name, untouched.
        struct stat named {};
        ASSERT_EQ(::stat(db.c_str(), &named), 0);
        EXPECT_EQ(named.st_ino, otherState.st_ino);
        EXPECT_EQ(ReadAll(db), otherDigest);
        // Ours lies beside it, whole, where the text says.
        std::vector<std::string> aside;
        for (const std::string& entry : FolderEntries(where.path()))
            if (test::Exists(where / (entry + "/.tarsel-aside")))
                aside.push_back(where / (entry + "/.tarsel-aside"));
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(RowsChecksum(aside[0]), sampleChecksum_);
        EXPECT_EQ(outcome.failureText, S(ChangedMeanwhile) + "\r" + S(SetAsideByThisRun) +
                                           aside[0] + S(SetAsideByThisRunEnd));
        ExpectNothingLeftInTheTemporaryFolder();
        const RunOutcome next = Run(db, /*copy=*/false);
        ASSERT_EQ(next.kind, RunOutcome::Kind::Failed);
        EXPECT_NE(next.failureText.find("\"" + aside[0] + "\""), std::string::npos)
            << next.failureText;
        EXPECT_EQ(ReadAll(db), otherDigest);
        ASSERT_EQ(::rename(db.c_str(), other.c_str()), 0);
        ASSERT_EQ(::rename(aside[0].c_str(), db.c_str()), 0);
        const RunOutcome after = Run(db, /*copy=*/false);
        ASSERT_EQ(after.kind, RunOutcome::Kind::Succeeded) << after.failureText;
        EXPECT_EQ(RowsChecksum(db), sampleChecksum_);
        std::vector<std::string> left = FolderEntries(where.path());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"baza.fdb", "inna.fdb"}));
    }
}

TEST_F(RunTest, AMissingFileAFolderOrAnEmptyNameChangeNothingButTheErrorLabel) {
    WriteAll(folder / "baza.fdb", "x");
    ASSERT_EQ(::mkfifo((folder / "potok").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("petla", (folder / "petla").c_str()), 0);
    const struct {
        std::string name, text;
    } cases[] = {
        {folder / "missing.fdb", S(NoFile)},
        {folder / "baza.fdb/missing.fdb", S(NoFile)}, // a file where a folder should be
        {std::string(), S(NoFile)},
        {folder.path(), S(IsAFolder)},
        {folder / "potok", S(NotARegularFile)},
        {folder / "petla", S(CannotReach) + (folder / "petla") + ": " + std::strerror(ELOOP) + "."},
    };
    for (const auto& c : cases) {
        window.log.clear();
        const RunOutcome outcome = Run(c.name, true);
        EXPECT_EQ(outcome.kind, RunOutcome::Kind::Failed) << c.name;
        EXPECT_EQ(outcome.failureText, c.text) << c.name;
        EXPECT_EQ(window.log, Log{"errors:" + c.text}) << c.name;
    }
    EXPECT_EQ(FolderEntries(folder.path()).size(), 3u);
    ExpectNothingLeftInTheTemporaryFolder();
}

// A database the user can't reach is not said to be missing: the text names the path and the
// system's reason, for a folder on the way the user may not enter and for a folder the run can't
// hold open; nothing is touched.
TEST_F(RunTest, ADatabaseOutOfTheUsersReachIsSaidToBeSoWithTheReason) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run as another user";
    ::chmod(folder.path().c_str(), 0755);
    const struct {
        const char* name;
        mode_t folderMode;
    } cases[] = {{"a folder the user may not enter", 0700},
                 {"a folder the user may pass but not read", 0711}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string closed = folder / "zamkniety";
        std::filesystem::remove_all(closed);
        ASSERT_EQ(::mkdir(closed.c_str(), c.folderMode), 0);
        ASSERT_EQ(::chmod(closed.c_str(), c.folderMode), 0);
        const std::string db = closed + "/baza.fdb";
        WriteAll(db, "database");
        ::chmod(db.c_str(), 0666);
        const std::string text =
            TextMadeAs(4321, 4321, {}, [&] {
                window.fileName = db;
                return ArchiwRun(window, backup, restore, environment).failureText;
            }).value_or("the child could not take the ids");
        EXPECT_EQ(text.rfind(S(CannotReach) + db + ": Permission denied", 0), 0u) << text;
        EXPECT_EQ(ReadAll(db), "database");
        EXPECT_EQ(FolderEntries(closed).size(), 1u);
    }
    window.fileName = folder / "brak.fdb";
    EXPECT_EQ(ArchiwRun(window, backup, restore, environment).failureText, NoFile);
}

TEST_F(RunTest, APathTooLongForTheEngineEndsTheRunBeforeAnythingIsTouched) {
    const std::string deep = folder / (std::string(120, 'a') + "/" + std::string(120, 'b'));
    std::filesystem::create_directories(deep);
    const std::string db = deep + "/baza.fdb";
    std::filesystem::copy_file(*sample_ / "sample.fdb", db);
    const std::string original = ReadAll(db);
    const RunOutcome outcome = Run(db, true);
    EXPECT_EQ(outcome.failureText, PathTooLong);
    EXPECT_EQ(window.log, Log{"errors:" + S(PathTooLong)});
    EXPECT_EQ(ReadAll(db), original);
    EXPECT_EQ(FolderEntries(deep).size(), 1u); // no safety copy either
    ExpectNothingLeftInTheTemporaryFolder();
}

TEST_F(RunTest, AFailingSafetyCopyEndsTheRunWithTheDatabaseUntouched) {
    const std::string db = SampleDatabase(folder);
    ASSERT_EQ(::mkdir((folder / "baza.bak").c_str(), 0700), 0); // nothing can be renamed onto it
    const std::string original = ReadAll(db);

    const RunOutcome outcome = Run(db, true);
    // Refused before the engine attached: not even the header was written.
    EXPECT_TRUE(firstLook.empty());

    // The reason is said, with the path.
    const std::string text = S(CopyFailed) + ":\r" + folder / "baza.bak" + " jest folderem";
    EXPECT_EQ(outcome.failureText.rfind(text, 0), 0u) << outcome.failureText;
    const Log expected{"enabled:0", "info:" + S(CopyingTo) + folder / "baza.bak",
                       "errors:" + outcome.failureText, "busy:0", "enabled:1"};
    EXPECT_EQ(window.log, expected);
    EXPECT_TRUE(HoldsBytes(db, original));
    EXPECT_EQ(FolderEntries(folder.path()).size(), 2u);
    ExpectNothingLeftInTheTemporaryFolder();
}

// A ".bak" that is a symbolic link to another disk: the copy is written there and the link stays;
// the older copy there is replaced only after the restore, like a plain ".bak".
TEST_F(RunTest, ASafetyCopyNamedByALinkIsWrittenWhereTheLinkLeads) {
    const std::string db = SampleDatabase(folder);
    TempFolder disk;
    WriteAll(disk / "baza.bak", "last night's copy");
    ASSERT_EQ(::symlink((disk / "baza.bak").c_str(), (folder / "baza.bak").c_str()), 0);
    environment.reached = [&](RunPoint point) {
        if (point == RunPoint::RestoreEnded) {
            EXPECT_EQ(ReadAll(disk / "baza.bak"), "last night's copy");
            EXPECT_EQ(FolderEntries(disk.path()).size(), 2u); // the new copy beside it
        }
    };

    const RunOutcome outcome = Run(db, /*copy=*/true);

    ASSERT_EQ(outcome.kind, RunOutcome::Kind::Succeeded) << outcome.failureText;
    struct stat link {};
    ASSERT_EQ(::lstat((folder / "baza.bak").c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    EXPECT_TRUE(HoldsBytes(disk / "baza.bak", firstLook));
    EXPECT_EQ(FolderEntries(disk.path()).size(), 1u);
    EXPECT_EQ(FolderEntries(folder.path()).size(), 2u);
    ExpectNothingLeftInTheTemporaryFolder();
}

// A ".bak" link that another account made (one who may create names in the database's folder) is
// refused before the engine attaches, naming the link, where it leads and that account; the file
// it leads to stays as it was.
TEST_F(RunTest, ABakLinkOfAnotherAccountIsRefusedBeforeTheEngineAttaches) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "a link of another account takes root to make";
    const std::string db = SampleDatabase(folder);
    const std::string original = ReadAll(db);
    TempFolder elsewhere;
    WriteAll(elsewhere / "wazne.conf", "root's settings");
    ASSERT_EQ(::chmod((elsewhere / "wazne.conf").c_str(), 0600), 0);
    ASSERT_EQ(::symlink((elsewhere / "wazne.conf").c_str(), (folder / "baza.bak").c_str()), 0);
    ASSERT_EQ(::lchown((folder / "baza.bak").c_str(), 4402, 4402), 0);

    const RunOutcome outcome = Run(db, /*copy=*/true);

    EXPECT_TRUE(firstLook.empty()); // the engine never attached
    const std::string text = S(CopyFailed) + ":\rDowiązanie " + folder / "baza.bak" +
                             " prowadzi do " + elsewhere / "wazne.conf" +
                             ", ale założyło je konto 4402";
    EXPECT_EQ(outcome.failureText.rfind(text, 0), 0u) << outcome.failureText;
    EXPECT_TRUE(HoldsBytes(db, original));
    EXPECT_EQ(ReadAll(elsewhere / "wazne.conf"), "root's settings");
    EXPECT_EQ(FolderEntries(elsewhere.path()).size(), 1u);
    EXPECT_EQ(FolderEntries(folder.path()).size(), 2u);
    ExpectNothingLeftInTheTemporaryFolder();
}

// Where the ".bak" link leads is judged again just before the copy takes its name: a link
// re-pointed or replaced by another account's while the run worked, or the file it leads to
// opened or replaced meanwhile, ends the run with the copy's failure; the old copy, the file the
// link now leads to and the database stay as they were.
TEST_F(RunTest, TheBakLinkIsJudgedAgainWhenTheCopyTakesItsName) {
    const std::string bak = folder / "baza.bak";
    std::unique_ptr<OtherProcessHolding> holder;
    const struct {
        const char* what;
        bool needsRoot;
        std::function<void(const TempFolder& disk)> meanwhile;
        const char* text; // in the failure, after the copy's failure text
    } cases[] = {
        {"the link re-pointed to another file", false,
         [&](const TempFolder& disk) {
             WriteAll(disk / "other.bak", "another file");
             ASSERT_EQ(::unlink(bak.c_str()), 0);
             ASSERT_EQ(::symlink((disk / "other.bak").c_str(), bak.c_str()), 0);
         },
         "prowadzi teraz gdzie indziej"},
        {"the link replaced by another account's to the same file", true,
         [&](const TempFolder&) { ASSERT_EQ(::lchown(bak.c_str(), 4402, 4402), 0); },
         "ale założyło je konto 4402"},
        {"the old copy opened by another process", false,
         [&](const TempFolder& disk) {
             holder = std::make_unique<OtherProcessHolding>(disk / "baza.bak", false);
         },
         "otwarty teraz w innym procesie"},
        {"another file moved onto the old copy's name", false,
         [&](const TempFolder& disk) {
             WriteAll(disk / "moved", "another file");
             ASSERT_EQ(::rename((disk / "moved").c_str(), (disk / "baza.bak").c_str()), 0);
         },
         "prowadzi teraz gdzie indziej"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && ::geteuid() != 0)
            continue;
        std::filesystem::remove_all(folder / "baza.fdb");
        std::filesystem::remove(bak);
        const std::string db = SampleDatabase(folder);
        TempFolder disk;
        WriteAll(disk / "baza.bak", "last night's copy");
        ASSERT_EQ(::symlink((disk / "baza.bak").c_str(), bak.c_str()), 0);
        environment.reached = [&](RunPoint point) {
            if (point == RunPoint::RestoreEnded)
                c.meanwhile(disk);
        };
        const ino_t original = InodeOf(db);
        const RunOutcome outcome = Run(db, /*copy=*/true);
        holder.reset();

        EXPECT_EQ(outcome.kind, RunOutcome::Kind::Failed);
        EXPECT_EQ(outcome.failureText.rfind(S(CopyFailed) + ":\r", 0), 0u) << outcome.failureText;
        EXPECT_NE(outcome.failureText.find(c.text), std::string::npos) << outcome.failureText;
        EXPECT_EQ(InodeOf(db), original);
        for (const std::string& entry : FolderEntries(disk.path())) {
            const std::string content = ReadAll(disk / entry);
            EXPECT_TRUE(content == "last night's copy" || content == "another file")
                << entry << " holds " << content.size() << " bytes";
        }
        EXPECT_EQ(FolderEntries(folder.path()).size(), 2u);
        ExpectNothingLeftInTheTemporaryFolder();
    }
}

// isql-fb attached to the database in another process until the object goes: it waits for
// commands on a pipe and ends when the pipe is closed.
class OtherAttachment {
public:
    explicit OtherAttachment(const std::string& database) {
        int commands[2];
        if (::pipe(commands) != 0)
            throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(commands[0], 0);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::close(commands[1]);
            ::execlp("isql-fb", "isql-fb", "-q", "-u", "SYSDBA", "-p", "x", database.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(commands[0]);
        commands_ = commands[1];
        const std::string select = "select count(*) from t;\n";
        (void)!::write(commands_, select.data(), select.size());
        for (int i = 0; i < 500 && !HeldElsewhere(database); ++i)
            ::usleep(20000);
    }
    ~OtherAttachment() {
        ::close(commands_);
        ::waitpid(pid_, nullptr, 0);
    }
    static bool HeldElsewhere(const std::string& database) {
        const int fd = ::open(database.c_str(), O_RDONLY);
        const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
        ::close(fd);
        return held;
    }

private:
    pid_t pid_;
    int commands_;
};

TEST_F(RunTest, ADatabaseOpenElsewhereEndsTheRunBeforeAnythingIsCopied) {
    const std::string db = SampleDatabase(folder);
    const auto expectOpenElsewhere = [&](const char* holder) {
        try {
            Run(db, true);
            ADD_FAILURE() << "the run went on beside " << holder;
        } catch (const EFOpenError& error) {
            EXPECT_EQ(error.Message(),
                      "Cannot open file \"" + db + "\". Resource temporarily unavailable");
        }
    };
    {
        OtherAttachment other(db);
        ASSERT_TRUE(OtherAttachment::HeldElsewhere(db));
        expectOpenElsewhere("another attachment");
    }
    EXPECT_EQ(window.log, (Log{"enabled:0", "busy:0", "enabled:1"}));
    EXPECT_EQ(RowsChecksum(db), sampleChecksum_);
    EXPECT_EQ(FolderEntries(folder.path()).size(), 1u); // no safety copy
    ExpectNothingLeftInTheTemporaryFolder();

    // Another run at work on the database holds a name of its own of it beside it: the database
    // is open elsewhere, not hard-linked by the user.
    const std::string ownName = folder / ".tarsel-runs01";
    ASSERT_EQ(::mkdir(ownName.c_str(), 0711), 0);
    WriteAll(ownName + "/.tarsel-run", "");
    ASSERT_EQ(::link(db.c_str(), (ownName + "/baza.fdb").c_str()), 0);
    const FileHandle running(::open(ownName.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_EQ(::flock(running.get(), LOCK_EX), 0);
    expectOpenElsewhere("another run");
    EXPECT_TRUE(Exists(ownName + "/baza.fdb"));
    EXPECT_EQ(RowsChecksum(db), sampleChecksum_);
}

// The file compacted is the one the user named, and a safety copy never takes the database's place.
TEST_F(RunTest, TheNamedFileIsTheOneCompactedAndItsSafetyCopyNeverReplacesIt) {
    const std::string quoted = SampleDatabase(folder, "q\"1.fdb");
    const std::string plain = SampleDatabase(folder, "q1.fdb");
    const std::string bak = SampleDatabase(folder, "x.bak");
    const struct {
        const char* name;
        std::string field;
        bool copy;
        std::string compacted; // empty when the run must refuse
    } cases[] = {
        {"a quote in a real name", quoted, false, quoted},
        {"quotes around a name", "\"" + plain + "\"", false, plain},
        {"a database named *.bak with a safety copy", bak, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> before;
        for (const std::string& file : {quoted, plain, bak})
            before[file] = ReadAll(file);
        window.log.clear();
        const RunOutcome outcome = Run(c.field, c.copy);
        if (c.compacted.empty()) {
            EXPECT_EQ(outcome.failureText, CopyWouldReplaceDatabase);
            EXPECT_EQ(window.log, Log{"errors:" + S(CopyWouldReplaceDatabase)});
        } else {
            EXPECT_EQ(outcome.kind, RunOutcome::Kind::Succeeded) << outcome.failureText;
        }
        for (const std::string& file : {quoted, plain, bak}) {
            if (file == c.compacted)
                EXPECT_LT(ReadAll(file).size(), before[file].size()) << file;
            else
                EXPECT_TRUE(HoldsBytes(file, before[file])) << file;
        }
    }
    EXPECT_EQ(FolderEntries(folder.path()).size(), 3u);
    ExpectNothingLeftInTheTemporaryFolder();
}

TEST_F(RunTest, AFileThatIsNotADatabaseFailsBeforeAnythingIsWritten) {
    const std::string db = folder / "notes.fdb";
    const std::string content(100000, 'n');
    WriteAll(db, content);
    EXPECT_THROW(Run(db, /*copy=*/true), EIBInterBaseError);
    EXPECT_EQ(window.log, (Log{"enabled:0", "busy:0", "enabled:1"}));
    EXPECT_EQ(FolderEntries(folder.path()).size(), 1u); // no safety copy
    ExpectNothingLeftInTheTemporaryFolder();
    EXPECT_FALSE(backup.Active());
    EXPECT_TRUE(HoldsBytes(db, content));
}

TEST_F(RunTest, ARestoreThatFailsOrLeavesAnUnsoundDatabaseReplacesNothing) {
    // What the restored file is found to be, as the engine would report it.
    const struct {
        const char* name;
        int shutdownMode;
        long extraIndexes;
        int pageSize;
        const char* owner = "SYSDBA";
        bool readOnly = false;
    } cases[] = {
        {"left in single-user shutdown", 2, 0, 8192},
        {"an index lost", 0, -1, 8192},
        {"another page size", 0, 0, 4096},
        {"another owner", 0, 0, 8192, "ANNA"},
        {"read-only", 0, 0, 8192, "SYSDBA", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder where;
        const std::string db = SampleDatabase(where);
        window.log.clear();
        window.progress.clear();
        const ino_t original = InodeOf(db);
        std::string restored;
        environment.inspect = [&](const std::string& path) {
            DatabaseFacts facts = InspectDatabase(LoadClientLibrary(), path);
            if (path.rfind(temporary.path(), 0) == 0) { // the restored file, not the original
                restored = path;
                facts.shutdownMode = c.shutdownMode;
                facts.owner = c.owner;
                facts.readOnly = c.readOnly;
                facts.activeIndexes += c.extraIndexes;
                facts.pageSize = c.pageSize;
            }
            return facts;
        };
        const RunOutcome outcome = Run(db);
        EXPECT_EQ(outcome.failureText, RestoreFailed);
        ASSERT_GE(window.log.size(), 5u);
        // The restore job ended without an error, but its database is not sound: no "OK", and
        // the bar never showed the jobs done.
        EXPECT_EQ(std::count(window.log.begin(), window.log.end(), "info:" + S(RestoreOk)), 0);
        EXPECT_EQ(std::count(window.progress.begin(), window.progress.end(), 100), 0)
            << ::testing::PrintToString(window.progress);
        EXPECT_EQ(window.log[window.log.size() - 5], "info:" + S(Restoring));
        EXPECT_EQ(window.log[window.log.size() - 3], "errors:" + S(RestoreFailed));
        EXPECT_EQ(InodeOf(db), original);
        EXPECT_EQ(RowsChecksum(db), sampleChecksum_);
        // Both temporary files go at once: a failed run leaves no full disk behind.
        EXPECT_FALSE(Exists(restored));
        EXPECT_FALSE(Exists(BackupFileName));
        ExpectNothingLeftInTheTemporaryFolder();
    }
}

// The backup written into a file first (where no pipe can be made), then cut in half.
TEST_F(RunTest, ARestoreOfABrokenBackupNeverReplacesTheDatabase) {
    const std::string db = SampleDatabase(folder);
    const ino_t original = InodeOf(db);
    environment.streamJobs = false;
    environment.reached = [&](RunPoint point) {
        if (point == RunPoint::BackupEnded) {
            const auto half = static_cast<off_t>(ReadAll(BackupFileName).size() / 2);
            ASSERT_EQ(::truncate(BackupFileName.c_str(), half), 0);
        }
    };
    try {
        const RunOutcome outcome = Run(db);
        EXPECT_EQ(outcome.failureText, RestoreFailed);
    } catch (const EIBError& error) {
        // The engine reported the failure itself: it passes out after the clean-up.
        EXPECT_EQ(window.log[window.log.size() - 4], "info:" + S(Restoring)) << error.Message();
        EXPECT_EQ(window.log.back(), "enabled:1");
        EXPECT_FALSE(restore.Active());
    }
    EXPECT_EQ(InodeOf(db), original);
    EXPECT_EQ(RowsChecksum(db), sampleChecksum_);
    ExpectNothingLeftInTheTemporaryFolder();
}

TEST_F(RunTest, AFailingCopyBackKeepsTheDatabaseAndLeavesTheRestoredFileForTheUser) {
    const std::string db = SampleDatabase(folder);
    const ino_t original = InodeOf(db);
    std::optional<ImmutableFolder> frozen;
    environment.reached = [&](RunPoint point) {
        if (point == RunPoint::BeforeReplace)
            frozen.emplace(folder.path());
    };
    const RunOutcome outcome = Run(db);
    const bool couldFreeze = frozen && frozen->ok();
    frozen.reset();
    if (!couldFreeze)
        GTEST_SKIP() << "chattr +i is not available here (needs root on ext4 or tmpfs)";

    // The immutable folder refuses the rename: the usual text and the system's reason.
    const std::string failure = S(CopyBackFailed) + " " + std::strerror(EPERM);
    EXPECT_EQ(outcome.failureText, failure);
    const std::string restored = FolderOfRun() + "/baza.fdb 14-5-07.fb";
    const Log last{"info:" + S(CopyingBack), "info:" + S(RestoredFileIs) + restored + "\"",
                   "errors:" + failure, "busy:0", "enabled:1"};
    ASSERT_GE(window.log.size(), last.size());
    EXPECT_EQ(Log(window.log.end() - last.size(), window.log.end()), last);
    EXPECT_EQ(InodeOf(db), original);
    EXPECT_EQ(RowsChecksum(db), sampleChecksum_);
    EXPECT_EQ(FolderEntries(folder.path()).size(), 1u);
    EXPECT_TRUE(Exists(restored));
    EXPECT_FALSE(Exists(BackupFileName)); // the pipe the backup streamed through
    EXPECT_EQ(RowsChecksum(restored), sampleChecksum_);
}

// The engine refuses to give the restored file what the restore dropped (here a comment on one of
// its character sets): nothing is replaced, and the text says why.
TEST_F(RunTest, WhatTheRestoreDroppedNotSetAgainReplacesNothing) {
    const std::string db = SampleDatabase(folder);
    ASSERT_EQ(RunIsql(db, "comment on character set utf8 is 'Zestaw';\ncommit;\n").status, 0);
    const ino_t original = InodeOf(db);
    const std::string refusal = "no permission for ALTER access to CHARACTER SET UTF8";
    std::vector<std::string> asked;
    environment.execute = [&](const std::string&, int, const std::vector<std::string>& statements) {
        asked = statements;
        throw EIBInterBaseRoleError(refusal, -551, 335544352);
    };
    const RunOutcome outcome = Run(db);
    EXPECT_EQ(asked, std::vector<std::string>{"COMMENT ON CHARACTER SET UTF8 IS 'Zestaw'"});
    EXPECT_EQ(outcome.failureText, NotKeptAfterRestoreText(refusal));
    EXPECT_EQ(InodeOf(db), original);
    EXPECT_EQ(RowsChecksum(db), sampleChecksum_);
    ExpectNothingLeftInTheTemporaryFolder();
}

// A swap that would certainly be refused at the end is refused before the safety copy, the jobs
// or anything else, whatever the database's size.
TEST_F(RunTest, ASwapThatCannotBeDoneIsRefusedBeforeAnythingIsTouched) {
    const std::string db = SampleDatabase(folder);
    const std::string original = ReadAll(db);
    environment.inspect = [](const std::string&) -> DatabaseFacts {
        ADD_FAILURE() << "the engine was asked";
        return {};
    };
    RunOutcome outcome;
    std::chrono::duration<double> took{};
    {
        // Root may write anywhere: only an immutable folder stops it.
        ImmutableFolder frozen(folder.path());
        if (::geteuid() == 0 && !frozen.ok())
            GTEST_SKIP() << "chattr +i is not available here (needs root on ext4 or tmpfs)";
        if (::geteuid() != 0)
            ::chmod(folder.path().c_str(), 0555);
        const auto started = std::chrono::steady_clock::now();
        outcome = Run(db, /*copy=*/true);
        took = std::chrono::steady_clock::now() - started;
        ::chmod(folder.path().c_str(), 0755);
    }
    EXPECT_EQ(outcome.kind, RunOutcome::Kind::Failed);
    EXPECT_EQ(outcome.failureText.rfind("Defragmentacja nie została rozpoczęta", 0), 0u)
        << outcome.failureText;
    EXPECT_NE(outcome.failureText.find(folder.path()), std::string::npos) << outcome.failureText;
    EXPECT_EQ(window.log, Log{"errors:" + outcome.failureText}); // the button was never disabled
    EXPECT_LT(took.count(), 1.0);
    EXPECT_TRUE(HoldsBytes(db, original));
    EXPECT_EQ(FolderEntries(folder.path()).size(), 1u);
    ExpectNothingLeftInTheTemporaryFolder();
}

// What a killed run leaves of a file the run writes: its mark empty, its copies a database's
// first bytes, its restored database the pages the engine wrote before the header page (which it
// writes last: the file begins with zeros), its backup the start of a backup stream (the backup
// program's record, format version 10 first).
std::string AsARunLeavesIt(const std::string& file, const std::string& database) {
    if (file.ends_with(".tarsel-run"))
        return "";
    if (file.ends_with(".fbk"))
        return std::string("\x00\x02\x04\x0a\x00\x00\x00", 7) + "a run's backup";
    if (file.ends_with(".fb"))
        return std::string(24576, '\0') + ReadAll(database).substr(24576, 8192);
    if (file.ends_with(".bak") || file.ends_with(".fdb"))
        return ReadAll(database).substr(0, 8192);
    return "a run's file";
}

// A run that was killed leaves its per-run folder and the copy it was writing beside a file; the
// next run removes them, but never what a live run holds locked, a kept folder, or a folder or
// file that a run of ours did not provably make (its mark, this user's, the name and the content
// a run gives it), whatever its name.
TEST_F(RunTest, LeftoversOfKilledRunsAreRemovedByTheNextRunAndNothingElse) {
    const std::string db = SampleDatabase(folder);
    const std::string tmp = temporary.path();
    const std::string runBackup = "/baza.fdb 01-2-03.fbk";
    const std::string userFile = folder / "inny.txt";
    WriteAll(userFile, "the user's");
    struct Entry {
        std::string path;
        bool folder;
        bool locked;
        bool removed;
        std::vector<std::string> content = {}; // for a folder: its files
        mode_t mode = 0700;
    };
    const std::vector<Entry> entries{
        {tmp + "/tarsel-dead01",
         true,
         false,
         true,
         {runBackup, "/.tarsel-run", "/baza.fdb 14-35-00.fb"}},
        {tmp + "/tarsel-empty1", true, false, true}, // killed before it was marked
        {tmp + "/tarsel-live01", true, true, false, {runBackup, "/.tarsel-run"}},
        {tmp + "/tarsel-kept01", true, false, false, {runBackup, "/.tarsel-run", "/.keep"}},
        {tmp + "/tarsel-other",
         true,
         false,
         false,
         {runBackup, "/.tarsel-run"}}, // not a run's name
        {tmp + "/tarsel-nomark", true, false, false, {runBackup}},
        {tmp + "/tarsel-notes1", true, false, false, {runBackup, "/.tarsel-run", "/notes.txt"}},
        {tmp + "/tarsel-shared", true, false, false, {runBackup, "/.tarsel-run"}, 0755},
        {tmp + "/tarsel-notafb", true, false, false, {"/.tarsel-run", "/baza.fdb 01-2-03.fb"}},
        // Copies beside the database and its ".bak", in folders of their own.
        {folder / ".tarsel-copy-dead02", true, false, true, {"/.tarsel-run", "/baza.fdb"}},
        {folder / ".tarsel-copy-dead03", true, false, true, {"/.tarsel-run", "/baza.bak"}},
        {folder / ".tarsel-copy-empty2", true, false, true}, // killed before it was marked
        {folder / ".tarsel-copy-live02", true, true, false, {"/.tarsel-run", "/baza.fdb"}},
        {folder / ".tarsel-copy-other1", true, false, false, {"/.tarsel-run", "/inny.fdb"}},
        {folder / ".tarsel-copy-notes4",
         true,
         false,
         false,
         {"/.tarsel-run", "/baza.fdb", "/notes.txt"}},
        {folder / ".tarsel-copy-shared", true, false, false, {"/.tarsel-run", "/baza.fdb"}, 0755},
        // A user's own files, whatever their names.
        {folder / "baza.fdb.tarsel-backup", false, false, false},
        {folder / "baza.bak.tarsel-weekly", false, false, false},
        {folder / "baza.fdb.tarsel-notes.txt", false, false, false},
    };
    std::vector<int> locks;
    for (const Entry& e : entries) {
        if (e.folder) {
            ASSERT_EQ(::mkdir(e.path.c_str(), e.mode), 0);
            ASSERT_EQ(::chmod(e.path.c_str(), e.mode), 0);
            for (const std::string& file : e.content)
                WriteAll(e.path + file, AsARunLeavesIt(file, db));
        } else {
            WriteAll(e.path, "a copy");
        }
        if (e.locked) {
            locks.push_back(::open(e.path.c_str(), O_RDONLY));
            ASSERT_EQ(::flock(locks.back(), LOCK_EX), 0);
        }
    }
    // A streamed run killed meanwhile leaves the pipe its backup wrote into under the backup's
    // name; a pipe under any other name is not a run's.
    const std::string deadStream = tmp + "/tarsel-pipe01";
    const std::string otherPipe = tmp + "/tarsel-pipe02";
    for (const std::string& pipeFolder : {deadStream, otherPipe}) {
        ASSERT_EQ(::mkdir(pipeFolder.c_str(), 0700), 0);
        WriteAll(pipeFolder + "/.tarsel-run", "");
    }
    ASSERT_EQ(::mkfifo((deadStream + runBackup).c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((otherPipe + "/notes").c_str(), 0600), 0);
    // Another account's copy folder (the database's folder shared with the sticky bit).
    const std::string theirs = folder / ".tarsel-copy-theirs";
    ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
    WriteAll(theirs + "/.tarsel-run", "");
    WriteAll(theirs + "/baza.fdb", "");
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(theirs.c_str(), 4321, 4321), 0);
        ASSERT_EQ(::chown((theirs + "/.tarsel-run").c_str(), 4321, 4321), 0);
    } else {
        ASSERT_EQ(::chmod(theirs.c_str(), 0755), 0); // not this user's own: made for others
    }
    // A run killed during the swap, its restored file already given the database's owner.
    const std::string givenAway = tmp + "/tarsel-given1";
    ASSERT_EQ(::mkdir(givenAway.c_str(), 0700), 0);
    WriteAll(givenAway + "/.tarsel-run", "");
    const std::string restoredGivenAway = givenAway + "/baza.fdb 14-35-00.fb";
    WriteAll(restoredGivenAway, AsARunLeavesIt("/baza.fdb 14-35-00.fb", db));
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(restoredGivenAway.c_str(), 4321, 4321), 0);
    }
    // The probe database of the CREATE DATABASE privilege, killed while the engine dropped it:
    // its header page without the on-disk version, which the drop clears first.
    const std::string droppedProbe = tmp + "/tarsel-drop01";
    ASSERT_EQ(::mkdir(droppedProbe.c_str(), 0700), 0);
    WriteAll(droppedProbe + "/.tarsel-run", "");
    std::string probe = ReadAll(db).substr(0, 8192);
    probe[18] = probe[19] = '\0';
    WriteAll(droppedProbe + "/baza.fdb 23-53-59.fb", probe);
    // A file under a restored file's name that is no database: a user's.
    WriteAll(tmp + "/tarsel-notafb/baza.fdb 01-2-03.fb", "a user's notes");
    // Marks that are second names of a user's file: no run made them.
    const std::string userMarked = tmp + "/tarsel-linked";
    ASSERT_EQ(::mkdir(userMarked.c_str(), 0700), 0);
    ASSERT_EQ(::link(userFile.c_str(), (userMarked + "/.tarsel-run").c_str()), 0);
    WriteAll(userMarked + runBackup, "a run's file");
    const std::string copyMarked = folder / ".tarsel-copy-linked";
    ASSERT_EQ(::mkdir(copyMarked.c_str(), 0700), 0);
    ASSERT_EQ(::link(userFile.c_str(), (copyMarked + "/.tarsel-run").c_str()), 0);
    // Names of the database that killed runs made for the engine, beside it: removed while the
    // file has another name (before the check for the user's hard links), but never a file's last
    // name, a live run's, or a folder with anything else in it.
    const auto ownNameFolder = [&](const std::string& name, const std::string& linked) {
        const std::string path = folder / name;
        EXPECT_EQ(::mkdir(path.c_str(), 0711), 0);
        WriteAll(path + "/.tarsel-run", "");
        if (!linked.empty()) {
            EXPECT_EQ(::link(linked.c_str(), (path + "/baza.fdb").c_str()), 0);
        }
        return path;
    };
    const std::string deadName = ownNameFolder(".tarsel-dead04", db);
    const std::string lastName = ownNameFolder(".tarsel-last01", "");
    WriteAll(lastName + "/baza.fdb", "a file's only name");
    const std::string notesName = ownNameFolder(".tarsel-notes3", userFile);
    WriteAll(notesName + "/notes.txt", "mine");
    const std::string liveName = ownNameFolder(".tarsel-live04", userFile);
    // A user's folder whose "mark" is the second name of a user's file, beside a second name of
    // the database (as a user's own hard link).
    const std::string userName = folder / ".tarsel-abcdef";
    ASSERT_EQ(::mkdir(userName.c_str(), 0700), 0);
    ASSERT_EQ(::link(userFile.c_str(), (userName + "/.tarsel-run").c_str()), 0);
    locks.push_back(::open(liveName.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_EQ(::flock(locks.back(), LOCK_EX), 0);
    // A link must not lead the clean-up into another folder.
    ASSERT_EQ(::mkdir((folder / "elsewhere").c_str(), 0700), 0);
    WriteAll(folder / "elsewhere/keep.txt", "mine");
    ASSERT_EQ(::symlink((folder / "elsewhere").c_str(), (tmp + "/tarsel-link01").c_str()), 0);

    const RunOutcome outcome = Run(db, /*copy=*/true);

    ASSERT_EQ(outcome.kind, RunOutcome::Kind::Succeeded) << outcome.failureText;
    for (const Entry& e : entries) {
        EXPECT_EQ(Exists(e.path), !e.removed) << e.path;
        for (const std::string& file : e.content) {
            EXPECT_EQ(Exists(e.path + file), !e.removed) << e.path + file;
        }
    }
    EXPECT_FALSE(Exists(deadStream));
    EXPECT_FALSE(Exists(givenAway));
    EXPECT_FALSE(Exists(droppedProbe));
    EXPECT_TRUE(Exists(otherPipe + "/notes"));
    EXPECT_TRUE(Exists(tmp + "/tarsel-link01"));
    EXPECT_TRUE(Exists(folder / "elsewhere/keep.txt"));
    EXPECT_FALSE(Exists(deadName));
    EXPECT_TRUE(Exists(lastName + "/baza.fdb"));
    EXPECT_TRUE(Exists(notesName + "/baza.fdb"));
    EXPECT_TRUE(Exists(liveName + "/baza.fdb"));
    EXPECT_TRUE(Exists(theirs + "/baza.fdb"));
    EXPECT_TRUE(Exists(userMarked + "/.tarsel-run"));
    EXPECT_TRUE(Exists(userMarked + runBackup));
    EXPECT_TRUE(Exists(copyMarked + "/.tarsel-run"));
    EXPECT_TRUE(Exists(userName + "/.tarsel-run"));
    EXPECT_EQ(ReadAll(userFile), "the user's");
    EXPECT_EQ(RowsChecksum(db), sampleChecksum_);
    for (int fd : locks)
        ::close(fd);
}

// A database damaged since the last good safety copy: the backup can't read it whole, so the new
// copy never takes the ".bak" name and the last good copy stays, with nothing else left behind.
TEST_F(RunTest, ADamagedDatabaseNeverReplacesTheLastGoodSafetyCopy) {
    const std::string db = SampleDatabase(folder);
    const std::string bak = folder / "baza.bak";
    WriteAll(bak, "last good copy");
    {
        // Twenty pages of the table's data, in the second half of the file, overwritten.
        const int pageSize = PageSizeOf(db);
        const auto pages = static_cast<int>(std::filesystem::file_size(db) / pageSize);
        std::fstream file(db, std::ios::in | std::ios::out | std::ios::binary);
        const std::string garbage(static_cast<std::size_t>(pageSize), '\x5a');
        for (int page = pages / 2; page < pages / 2 + 20; ++page) {
            file.seekp(static_cast<std::streamoff>(page) * pageSize);
            file.write(garbage.data(), pageSize);
        }
    }
    bool failed = false;
    try {
        failed = Run(db, /*copy=*/true).kind == RunOutcome::Kind::Failed;
    } catch (const EIBError&) {
        failed = true;
    }
    EXPECT_TRUE(failed);
    EXPECT_TRUE(ReadAll(bak) == "last good copy") << "the last good copy was replaced";
    EXPECT_EQ(FolderEntries(folder.path()).size(), 2u) << "a copy was left beside the .bak";
    ExpectNothingLeftInTheTemporaryFolder();
}

// A database whose second row's primary key was made equal to the first's by four bytes in its
// data page: the engine keeps no page checksums, so the backup reads it whole and only the
// restore finds the damage, when it rebuilds the key's index. The last good copy stays, the run
// says why in plain words with the engine's reason, and nothing else is left, in both forms.
TEST_F(RunTest, ADatabaseTheRestoreCannotRebuildNeverReplacesTheLastGoodSafetyCopy) {
    constexpr std::int32_t first = 2052799489;
    for (const bool streamed : {true, false}) {
        SCOPED_TRACE(streamed ? "streamed" : "through a backup file");
        TempFolder where;
        const std::string db = where / "baza.fdb";
        ASSERT_EQ(RunIsql("", "create database '" + db +
                                  "' user 'SYSDBA' password 'x';\n"
                                  "create table t (id integer not null primary key, name "
                                  "varchar(20));\n"
                                  "insert into t values (" +
                                  std::to_string(first) + ", 'first');\ninsert into t values (" +
                                  std::to_string(first + 1) + ", 'second');\ncommit;\n")
                      .status,
                  0);
        {
            std::string bytes = ReadAll(db);
            const auto asBytes = [](std::int32_t key) {
                return std::string(reinterpret_cast<const char*>(&key), sizeof key);
            };
            const std::size_t second = bytes.find(asBytes(first + 1));
            ASSERT_NE(second, std::string::npos);
            ASSERT_EQ(bytes.find(asBytes(first + 1), second + 1), std::string::npos);
            bytes.replace(second, sizeof first, asBytes(first));
            WriteAll(db, bytes);
        }
        const ino_t original = InodeOf(db);
        WriteAll(where / "baza.bak", "last good copy");
        environment.streamJobs = streamed;
        window.log.clear();

        const RunOutcome outcome = Run(db, /*copy=*/true);

        EXPECT_EQ(outcome.kind, RunOutcome::Kind::Failed);
        EXPECT_EQ(outcome.failureText.rfind(S(RestoreFailed) + "\r", 0), 0u) << outcome.failureText;
        EXPECT_NE(outcome.failureText.find("baza danych nie została zmieniona"), std::string::npos)
            << outcome.failureText;
        EXPECT_NE(outcome.failureText.find("violation of PRIMARY or UNIQUE KEY constraint"),
                  std::string::npos)
            << outcome.failureText;
        EXPECT_EQ(window.log.back(), "enabled:1");
        EXPECT_FALSE(backup.Active());
        EXPECT_FALSE(restore.Active());
        EXPECT_EQ(ReadAll(where / "baza.bak"), "last good copy");
        EXPECT_EQ(InodeOf(db), original);
        EXPECT_EQ(FolderEntries(where.path()).size(), 2u) << "a copy was left beside the .bak";
        ExpectNothingLeftInTheTemporaryFolder();
    }
}

// An engine call held until the run gives the engine up (`Environment::engineHung`, its stand-in
// for the end of the process), and the text the run gave with it. Bounded, so that a run that
// never gives up fails the test instead of hanging it.
struct HeldEngineCall {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    std::string told;

    std::function<void(const std::string&)> GiveUp() {
        return [this](const std::string& text) {
            std::lock_guard lock(mutex);
            told = text;
            released = true;
            changed.notify_all();
        };
    }
    void Hold() {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
    }
};

// An engine call that never returns (an engine hung in its detach, as seen in Classic mode) ends
// the run once the limit has passed: the text says so, the database and the older safety copy are
// untouched and nothing is left. The stand-in for the process's end lets the call return.
TEST_F(RunTest, AHungEngineEndsTheRunWithAClearTextAndLeavesNothing) {
    const struct {
        const char* name;
        bool restoredFile; // the call that hangs reads the restored file, else the first look
    } cases[] = {{"the first look", false}, {"the check of the restored file", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder where;
        const std::string db = SampleDatabase(where);
        WriteAll(where / "baza.bak", "last good copy");
        const ino_t original = InodeOf(db);
        HeldEngineCall held;
        environment.engineTimeLimitSeconds = 1;
        environment.engineHung = held.GiveUp();
        environment.inspect = [&](const std::string& path) {
            if ((path.rfind(temporary.path(), 0) == 0) == c.restoredFile)
                held.Hold();
            return InspectDatabase(LoadClientLibrary(), path);
        };
        window.log.clear();

        const RunOutcome outcome = Run(db, /*copy=*/true);

        const std::string expected = S(EngineNotAnswering) + "1 s" + S(EngineNotAnsweringEnd);
        EXPECT_EQ(held.told, expected);
        EXPECT_EQ(outcome.failureText, expected);
        EXPECT_EQ(window.log.back(), "enabled:1");
        EXPECT_EQ(InodeOf(db), original);
        EXPECT_EQ(RowsChecksum(db), sampleChecksum_);
        EXPECT_EQ(ReadAll(where / "baza.bak"), "last good copy");
        EXPECT_EQ(FolderEntries(where.path()).size(), 2u);
        ExpectNothingLeftInTheTemporaryFolder();
    }
}

// The limit an administrator sets: whole seconds, 0 for none; anything else keeps the default.
TEST(EngineTimeLimitSetting, TakesWholeSecondsUpToAWeekAndNothingElse) {
    const struct {
        const char* value;
        std::optional<int> seconds;
    } cases[] = {{nullptr, std::nullopt},
                 {"", std::nullopt},
                 {"0", 0},
                 {"45", 45},
                 {"604800", 604800},
                 {"604801", std::nullopt},
                 {"-5", std::nullopt},
                 {"1.5", std::nullopt},
                 {"30s", std::nullopt},
                 {" 30", std::nullopt},
                 {"99999999999999999999", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EXPECT_EQ(EngineTimeLimitSetting(c.value), c.seconds);
    }
}

// The real client library but for a job's start and detach, which first call `before`: an engine
// that hangs there.
std::function<void(const char* call)> beforeJobCall;
fb::Status StartWithHook(fb::Status* status, fb::Handle* handle, fb::Long* reserved,
                         unsigned short length, const char* block) {
    beforeJobCall("start");
    return LoadClientLibrary().isc_service_start(status, handle, reserved, length, block);
}
fb::Status DetachWithHook(fb::Status* status, fb::Handle* handle) {
    beforeJobCall("detach");
    return LoadClientLibrary().isc_service_detach(status, handle);
}

// The jobs' own calls are held to the same limit: a job whose start or detach never returns ends
// the run with the same text, the database and the older safety copy untouched, nothing left.
TEST_F(RunTest, AJobsCallThatHangsEndsTheRunWithTheSameTextAndLeavesNothing) {
    ClientLibrary hanging = LoadClientLibrary();
    hanging.isc_service_start = StartWithHook;
    hanging.isc_service_detach = DetachWithHook;
    for (const bool streamed : {true, false}) {
        for (const char* hangingCall : {"start", "detach"}) {
            SCOPED_TRACE(std::string(hangingCall) + (streamed ? ", streamed" : ", through a file"));
            TempFolder where;
            const std::string db = SampleDatabase(where);
            WriteAll(where / "baza.bak", "last good copy");
            const ino_t original = InodeOf(db);
            HeldEngineCall held;
            environment.streamJobs = streamed;
            environment.engineTimeLimitSeconds = 1;
            environment.engineHung = held.GiveUp();
            beforeJobCall = [&](const char* call) {
                if (std::string(call) == hangingCall)
                    held.Hold();
            };
            TIBBackupService hungBackup{hanging};
            TIBRestoreService hungRestore{hanging};
            ConfigureBackupService(hungBackup);
            ConfigureRestoreService(hungRestore);
            window.fileName = db;
            window.copyTicked = true;

            const RunOutcome outcome = ArchiwRun(window, hungBackup, hungRestore, environment);

            const std::string expected = S(EngineNotAnswering) + "1 s" + S(EngineNotAnsweringEnd);
            EXPECT_EQ(held.told, expected);
            EXPECT_EQ(outcome.failureText, expected);
            EXPECT_FALSE(hungBackup.Active());
            EXPECT_FALSE(hungRestore.Active());
            EXPECT_EQ(hungBackup.CallWatch, nullptr) << "the run's watch outlived the run";
            EXPECT_EQ(InodeOf(db), original);
            EXPECT_EQ(RowsChecksum(db), sampleChecksum_);
            EXPECT_EQ(ReadAll(where / "baza.bak"), "last good copy");
            EXPECT_EQ(FolderEntries(where.path()).size(), 2u);
            ExpectNothingLeftInTheTemporaryFolder();
        }
    }
    beforeJobCall = nullptr;
}

// The real client library but for the backup's start, which starts nothing, and its queries,
// which say it runs, with no output, until `silentBackupEnds` (or for 30 s, so that a run that
// never gives up fails the test instead of hanging it): a backup whose attach never ends.
std::atomic<bool> silentBackupEnds{false};
std::atomic<fb::Handle> silentBackup{0};
std::chrono::steady_clock::time_point silentBackupStarted;
fb::Status StartNoBackup(fb::Status* status, fb::Handle* handle, fb::Long* reserved,
                         unsigned short length, const char* block) {
    constexpr char backupAction = 1;
    if (length == 0 || block[0] != backupAction)
        return LoadClientLibrary().isc_service_start(status, handle, reserved, length, block);
    silentBackup = *handle;
    silentBackupStarted = std::chrono::steady_clock::now();
    status[0] = 1;
    status[1] = 0;
    status[2] = 0;
    return 0;
}
fb::Status QueryNoBackup(fb::Status* status, fb::Handle* handle, fb::Long* reserved,
                         unsigned short sendLength, const char* send, unsigned short requestLength,
                         const char* request, unsigned short resultLength, char* result) {
    if (*handle != silentBackup)
        return LoadClientLibrary().isc_service_query(status, handle, reserved, sendLength, send,
                                                     requestLength, request, resultLength, result);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // No output (an empty "to end of file" item), running or not, the end.
    const bool ends = silentBackupEnds || std::chrono::steady_clock::now() - silentBackupStarted >
                                              std::chrono::seconds(30);
    const char running = ends ? 0 : 1;
    const char answer[] = {63, 0, 0, 67, running, 0, 0, 0, 1};
    std::memcpy(result, answer, std::min<std::size_t>(sizeof answer, resultLength));
    status[0] = 1;
    status[1] = 0;
    status[2] = 0;
    return 0;
}

// A streamed backup that never writes its first bytes (its attach waits for ever, as it did where
// the engine met the database by a second name) ends the run within the limit, like a call that
// never returns; while the process reads (a backup going through a table's garbage before its
// first block is full), it is at work, and the limit starts afresh.
TEST_F(RunTest, ABackupThatNeverBeginsEndsTheRunWithTheHungEnginesText) {
    ClientLibrary silent = LoadClientLibrary();
    silent.isc_service_start = StartNoBackup;
    silent.isc_service_query = QueryNoBackup;
    const std::string read = folder / "czytany";
    WriteAll(read, std::string(4 << 20, 'r'));
    for (const bool reading : {false, true}) {
        SCOPED_TRACE(reading ? "reading meanwhile" : "reading nothing");
        TempFolder where;
        const std::string db = SampleDatabase(where);
        WriteAll(where / "baza.bak", "last good copy");
        const ino_t original = InodeOf(db);
        HeldEngineCall held;
        std::atomic<bool> stopReading{false};
        std::atomic<bool> toldWhileReading{false};
        environment.streamJobs = true;
        environment.engineTimeLimitSeconds = 1;
        environment.engineHung = [&](const std::string& text) {
            toldWhileReading = reading && !stopReading;
            held.GiveUp()(text);
            silentBackupEnds = true;
        };
        silentBackupEnds = false;
        // Reads for three times the limit, then stops.
        std::thread reader([&] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            while (reading && std::chrono::steady_clock::now() < until)
                (void)ReadAll(read);
            stopReading = true;
        });
        TIBBackupService silentBackupJob{silent};
        TIBRestoreService restoreJob{silent};
        ConfigureBackupService(silentBackupJob);
        ConfigureRestoreService(restoreJob);
        window.fileName = db;
        window.copyTicked = true;

        const RunOutcome outcome = ArchiwRun(window, silentBackupJob, restoreJob, environment);
        reader.join();

        const std::string expected = S(EngineNotAnswering) + "1 s" + S(EngineNotAnsweringEnd);
        EXPECT_EQ(held.told, expected);
        EXPECT_EQ(outcome.failureText, expected);
        EXPECT_FALSE(toldWhileReading) << "a backup at work was taken for a hung one";
        EXPECT_EQ(InodeOf(db), original);
        EXPECT_EQ(RowsChecksum(db), sampleChecksum_);
        EXPECT_EQ(ReadAll(where / "baza.bak"), "last good copy");
        EXPECT_EQ(FolderEntries(where.path()).size(), 2u);
        ExpectNothingLeftInTheTemporaryFolder();
    }
}

// What a run killed between moving the database's name aside and putting the new file in leaves
// (no exchange of names on the file system): its marked folder holding the database as
// ".tarsel-aside" and the restored file, the name free. The next run says where the database is;
// no later run removes it, and once another database has taken the name, a run is refused before
// any work with the path of the one set aside: which one is the database is the user's to say.
TEST_F(RunTest, ADatabaseAKilledRunLeftAsideIsShownAndNeverRemoved) {
    const std::string killedRun = temporary / "tarsel-k1ll3d";
    ASSERT_EQ(::mkdir(killedRun.c_str(), 0700), 0);
    WriteAll(killedRun + "/.tarsel-run", "");
    const std::string aside = killedRun + "/.tarsel-aside";
    std::filesystem::copy_file(*sample_ / "sample.fdb", aside);
    std::filesystem::copy_file(*sample_ / "sample.fdb", killedRun + "/baza.fdb 14-5-7.fb");
    const std::string db = folder / "baza.fdb";

    const RunOutcome missing = Run(db);

    EXPECT_EQ(missing.failureText,
              S(NoFile) + "\r" + S(SetAsideByEndedRun) + aside + S(SetAsideByEndedRunEnd));
    SampleDatabase(folder); // another database under the name
    const std::string other = ReadAll(db);
    const RunOutcome refused = Run(db);
    ASSERT_EQ(refused.kind, RunOutcome::Kind::Failed);
    EXPECT_NE(refused.failureText.find("\"" + aside + "\""), std::string::npos)
        << refused.failureText;
    EXPECT_EQ(ReadAll(db), other);
    EXPECT_EQ(RowsChecksum(aside), sampleChecksum_);
    EXPECT_EQ(FolderEntries(temporary.path()), std::vector<std::string>{"tarsel-k1ll3d"});
}

// A user's own folder that happens to look like a run's, in the temporary folder, holding the
// database itself: the run compacts the database and the folder keeps everything in it.
TEST_F(RunTest, AUsersFolderThatLooksLikeARunsIsNeverRemoved) {
    const std::string own = temporary / "tarsel-abcdef";
    ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
    const std::string db = own + "/baza.fdb";
    std::filesystem::copy_file(*sample_ / "sample.fdb", db);
    WriteAll(own + "/baza.bak", "last night's copy");
    WriteAll(own + "/notes.txt", "mine");

    const RunOutcome outcome = Run(db);

    ASSERT_EQ(outcome.kind, RunOutcome::Kind::Succeeded) << outcome.failureText;
    EXPECT_EQ(RowsChecksum(db), sampleChecksum_);
    EXPECT_EQ(ReadAll(own + "/baza.bak"), "last night's copy");
    EXPECT_EQ(ReadAll(own + "/notes.txt"), "mine");
}

// The restored database is live from the swap on: a user who attaches at once must not turn the
// finished run into an error.
TEST_F(RunTest, AUserWhoAttachesRightAfterTheSwapDoesNotTurnTheRunIntoAnError) {
    const std::string db = SampleDatabase(folder);
    int attached = -1;
    environment.replaceDatabase = [&](const std::string& restored, const SwapTarget& target) {
        SwapOutcome replaced = ReplaceDatabase(restored, target);
        attached = ::open(target.path.c_str(), O_RDONLY); // as an engine holds the file it opened
        EXPECT_EQ(::flock(attached, LOCK_EX | LOCK_NB), 0);
        return replaced;
    };
    const RunOutcome outcome = Run(db);
    ::close(attached);
    ASSERT_EQ(outcome.kind, RunOutcome::Kind::Succeeded) << outcome.failureText;
    EXPECT_NE(window.sizes.find(S(SizeAfter) + SizeFigureText(static_cast<std::int64_t>(
                                                   std::filesystem::file_size(db)))),
              std::string::npos)
        << window.sizes;
    EXPECT_EQ(RowsChecksum(db), sampleChecksum_);
}
} // namespace
} // namespace tarsel
