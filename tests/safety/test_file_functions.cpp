#include "defrag/DefragTestSupport.h"
#include "defrag/Run.h"
#include "safety/DatabaseLock.h"
#include "safety/DatabaseSwap.h"
#include "safety/FileFunctions.h"
#include "safety/Leftovers.h"
#include "safety/SafetyCopyPlace.h"
#include "services/Errors.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <sched.h>
#include <set>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tarsel {
namespace {

using test::Exists;
using test::FolderEntries;
using test::ImmutableFolder;
using test::ReadAll;
using test::TempFolder;
using test::WriteAll;

// A child process that opens the file and holds a lock on it until it is killed, as an engine
// holding the database open does.
class LockingProcess {
public:
    LockingProcess(const std::string& path, int operation) {
        int ready[2];
        if (::pipe(ready) != 0)
            throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(path.c_str(), O_RDONLY);
            const char ok = (fd >= 0 && ::flock(fd, operation) == 0) ? '1' : '0';
            (void)!::write(ready[1], &ok, 1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char ok = '0';
        (void)!::read(ready[0], &ok, 1);
        ::close(ready[0]);
        locked_ = ok == '1';
    }
    ~LockingProcess() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    bool locked() const { return locked_; }

private:
    pid_t pid_;
    bool locked_ = false;
};

std::string OpenErrorText(const std::string& path, const std::string& reason) {
    return "Cannot open file \"" + path + "\". " + reason;
}

TEST(FileSizeBytes, GivesTheLengthOfAFileNobodyHoldsOpen) {
    TempFolder folder;
    WriteAll(folder / "a.fdb", std::string(5000, 'x'));
    EXPECT_EQ(FileSizeBytes(folder / "a.fdb"), 5000);
    WriteAll(folder / "empty", "");
    EXPECT_EQ(FileSizeBytes(folder / "empty"), 0);
}

TEST(FileSizeBytes, FailsWithTheFullPathAndTheSystemsReason) {
    TempFolder folder;
    WriteAll(folder / "a.fdb", "data");
    const struct {
        const char* name;
        int lock; // 0: no other process
        const char* reason;
    } cases[] = {
        {"missing.fdb", 0, "No such file or directory"},
        {"a.fdb", LOCK_EX, "Resource temporarily unavailable"},
        {"a.fdb", LOCK_SH, "Resource temporarily unavailable"},
    };
    for (const auto& c : cases) {
        std::optional<LockingProcess> holder;
        if (c.lock != 0) {
            holder.emplace(folder / c.name, c.lock);
            ASSERT_TRUE(holder->locked());
        }
        try {
            FileSizeBytes(folder / c.name);
            ADD_FAILURE() << c.name << " was read while it should not be";
        } catch (const EFOpenError& error) {
            EXPECT_EQ(error.Message(), OpenErrorText(folder / c.name, c.reason));
        }
    }
    // Relative names are reported with their full path.
    const std::string cwd = std::filesystem::current_path();
    std::filesystem::current_path(folder.path());
    try {
        FileSizeBytes("missing.fdb");
        ADD_FAILURE();
    } catch (const EFOpenError& error) {
        EXPECT_EQ(error.Message(),
                  OpenErrorText(folder / "missing.fdb", "No such file or directory"));
    }
    std::filesystem::current_path(cwd);
}

TEST(DatabaseLock, KeepsOtherLockersOutAndNoticesAnyChange) {
    TempFolder folder;
    const std::string db = folder / "a.fdb";
    WriteAll(db, std::string(70000, 'a'));
    auto lock = DatabaseLock::TryAcquire(db);
    ASSERT_TRUE(lock);
    EXPECT_FALSE(LockingProcess(db, LOCK_SH | LOCK_NB).locked());
    const FileState before = lock->State();
    EXPECT_EQ(*ReadFileState(db), before);

    // A byte changed in the header, past the header, a longer file: each one shows.
    const struct {
        off_t offset;
        const char* bytes;
        bool noticed;
    } writes[] = {{100, "b", true}, {69999, "a", false}, {70000, "c", true}};
    for (const auto& w : writes) {
        const FileState state = lock->State();
        const int fd = ::open(db.c_str(), O_WRONLY);
        ASSERT_EQ(::pwrite(fd, w.bytes, 1, w.offset), 1);
        ::close(fd);
        if (w.noticed) {
            EXPECT_NE(lock->State(), state) << w.offset;
        }
    }
    lock.reset();
    EXPECT_TRUE(LockingProcess(db, LOCK_EX | LOCK_NB).locked());
}

// The engine opens a database past the system's cache (O_DIRECT) once its page cache is as large
// as FileSystemCacheThreshold (65536 pages by default), and the lock it hands over is such a
// description: its state must read all the same, or every such run ends as "changed".
TEST(DatabaseLock, AHandedOverDescriptionThatReadsPastTheCacheShowsTheFilesState) {
    TempFolder folder;
    const std::string db = folder / "a.fdb";
    WriteAll(db, std::string(70000, 'a'));
    FileHandle direct(::open(db.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC));
    if (!direct.valid() && errno == EINVAL)
        GTEST_SKIP() << "the temporary folder's file system reads through its cache only";
    ASSERT_TRUE(direct.valid()) << std::strerror(errno);
    ASSERT_EQ(::flock(direct.get(), LOCK_EX | LOCK_NB), 0);
    auto lock = DatabaseLock::Adopt(std::move(direct));
    ASSERT_TRUE(lock);
    const FileState state = lock->State();
    EXPECT_EQ(state.size, 70000);
    EXPECT_EQ(state.head, std::string(32768, 'a'));
    EXPECT_EQ(*ReadFileState(db), state);
}

TEST(GetTempDir, UsesTmpdirElseTmpAndEndsWithASlash) {
    const char* saved = std::getenv("TMPDIR");
    const std::string keep = saved ? saved : "";
    const struct {
        const char* tmpdir; // null: unset
        const char* folder;
    } cases[] = {{nullptr, "/tmp/"}, {"", "/tmp/"}, {"/var/tmp", "/var/tmp/"}, {"/x/y/", "/x/y/"}};
    for (const auto& c : cases) {
        if (c.tmpdir)
            ::setenv("TMPDIR", c.tmpdir, 1);
        else
            ::unsetenv("TMPDIR");
        EXPECT_EQ(GetTempDir(), c.folder);
    }
    if (saved)
        ::setenv("TMPDIR", keep.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}

TEST(OthersMayReplaceEntries, AnotherOwnerOrWriteForOthersWithoutTheStickyBit) {
    constexpr uid_t Runner = 1000, Other = 1001;
    const struct {
        uid_t owner;
        mode_t mode;
        bool others;
    } cases[] = {
        {Runner, 0700, false}, {Runner, 0755, false}, {0, 01777, false},    {Runner, 01777, false},
        {0, 0755, false},      {0, 0777, true},       {Runner, 0770, true}, {Runner, 0703, true},
        {Runner, 0720, true},  {Other, 0700, true},   {Other, 01777, true}, {0, 01770, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OthersMayReplaceEntries(c.owner, c.mode, Runner), c.others)
            << c.owner << " " << std::oct << c.mode;
}

TEST(MakeRunFolder, MakesAPrivateFolderOrRaisesWithTheReason) {
    TempFolder folder;
    const std::string run = MakeRunFolder(folder.path() + "/");
    ASSERT_EQ(run.back(), '/');
    struct stat info {};
    ASSERT_EQ(::stat(run.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_NE(MakeRunFolder(folder.path() + "/"), run);
    try {
        MakeRunFolder(folder / "missing/");
        ADD_FAILURE();
    } catch (const EOSError& error) {
        EXPECT_NE(error.Message().find(folder / "missing/"), std::string::npos);
        EXPECT_NE(error.Message().find("No such file or directory"), std::string::npos);
    }
}

// Whatever stops the process, a folder for the run's files is never there without its mark: a
// later run could not tell it for one of ours.
TEST(MakeMarkedRunFolder, MakesTheFolderLockedAndMarkedOrNothingWithTheReason) {
    TempFolder folder;
    const RunFolder run = MakeMarkedRunFolder(folder.path() + "/");
    ASSERT_EQ(run.path.back(), '/');
    EXPECT_EQ(FolderEntries(run.path), std::vector<std::string>{RunMark});
    struct stat info {};
    ASSERT_EQ(::stat(run.path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_FALSE(LockingProcess(run.path, LOCK_EX | LOCK_NB).locked());
    UnregisterTemporary(run.path);
    try {
        MakeMarkedRunFolder(folder / "missing/");
        ADD_FAILURE();
    } catch (const EOSError& error) {
        EXPECT_NE(error.Message().find(folder / "missing/"), std::string::npos);
        EXPECT_NE(error.Message().find("No such file or directory"), std::string::npos);
    }
    EXPECT_EQ(FolderEntries(folder.path()).size(), 1u);
}

// A stop signal's clean-up runs beside the run's other threads, which may still put the pipe and
// the restored file into the run's folder after it was listed: the folder goes all the same. In a
// child each round, since the clean-up ends what the process may make.
TEST(RemoveRegisteredTemporaries, RemovesARunFolderFilledMeanwhile) {
    TempFolder parent;
    constexpr int kRounds = 100;
    for (int round = 0; round < kRounds; ++round) {
        const pid_t child = ::fork();
        if (child == 0) {
            const RunFolder run = MakeMarkedRunFolder(parent.path() + "/");
            std::atomic<bool> filling{false};
            std::thread filler([&] {
                // More files than a run makes, so that most rounds meet the race.
                for (int file = 10; file < 60; ++file) {
                    const std::string name = "baza.fdb 14-5-" + std::to_string(file) + ".fb";
                    FileHandle(
                        ::open((run.path + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
                    filling = true;
                }
            });
            while (!filling) {
            }
            RemoveRegisteredTemporaries();
            filler.join();
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        const std::vector<std::string> left = FolderEntries(parent.path());
        ASSERT_TRUE(left.empty()) << "round " << round << ": " << left.front();
    }
}

// In a folder others may write, a run folder's name can be exchanged for another folder (theirs,
// or another of the user's) before a stop signal's clean-up: the clean-up empties only the folder
// the run made, and the other keeps its files (the run's own, out of its reach, is an ended run's
// for the next run to remove).
TEST(RemoveRegisteredTemporaries, EmptiesOnlyTheFolderTheRunMadeWhateverItsNameLeadsTo) {
    TempFolder parent;
    const std::string other = parent / "archiwum";
    ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
    WriteAll(other + "/plan.txt", "mine");
    const pid_t child = ::fork();
    if (child == 0) {
        const RunFolder run = MakeMarkedRunFolder(parent.path() + "/");
        const std::string runName = run.path.substr(0, run.path.size() - 1);
        WriteAll(run.path + "baza.fdb 14-5-07.fb", "restored");
        const bool exchanged =
            ::renameat2(AT_FDCWD, runName.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0;
        RemoveRegisteredTemporaries();
        ::_exit(exchanged ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "no exchange of names here";
    // The user's folder, now under the run folder's name, is whole.
    const std::vector<std::string> names = FolderEntries(parent.path());
    ASSERT_EQ(names.size(), 2u);
    for (const std::string& name : names) {
        if (name == "archiwum")
            continue;
        EXPECT_EQ(FolderEntries(parent / name), std::vector<std::string>{"plan.txt"}) << name;
        EXPECT_EQ(ReadAll(parent / name + "/plan.txt"), "mine") << name;
    }
}

TEST(CopyDbFile, ReplacesTheTargetWholeAndKeepsTheSourcesPermissions) {
    TempFolder folder;
    const std::string source = folder / "a.fdb";
    const std::string big(3 * 1024 * 1024 + 17, 'q');
    WriteAll(source, big);
    ::chmod(source.c_str(), 0640);
    WriteAll(folder / "a.bak", "an older safety copy");
    ASSERT_TRUE(CopyDbFile(source, folder / "a.bak"));
    EXPECT_EQ(ReadAll(folder / "a.bak"), big);
    struct stat info {};
    ::stat((folder / "a.bak").c_str(), &info);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(FolderEntries(folder.path()).size(), 2u); // nothing left beside
}

TEST(CopyDbFile, AFailedCopyLeavesThePreviousCopyAndNoTemporaryFile) {
    TempFolder folder;
    WriteAll(folder / "a.fdb", "new");
    // The target name is a folder: the final rename fails.
    ASSERT_EQ(::mkdir((folder / "b.bak").c_str(), 0700), 0);
    EXPECT_FALSE(CopyDbFile(folder / "a.fdb", folder / "b.bak"));
    // The source is missing.
    WriteAll(folder / "c.bak", "previous");
    EXPECT_FALSE(CopyDbFile(folder / "missing.fdb", folder / "c.bak"));
    EXPECT_EQ(ReadAll(folder / "c.bak"), "previous");
    EXPECT_EQ(FolderEntries(folder.path()).size(), 3u);
}

// The system's end of a run whose engine hung: the run's registered files go, the text stands on
// standard error and the process ends with its code (the engine can't be interrupted; only the
// process's end lets go of what it holds).
TEST(EngineHung, TheSystemsEndRemovesTheRunsFilesAndEndsTheProcessWithTheText) {
    GTEST_FLAG_SET(death_test_style, "fast"); // forked as it stands: the folder is this test's
    TempFolder folder;
    const std::string runFolder = folder / "tarsel-abcdef";
    const std::string kept = folder / "notes.txt";
    WriteAll(kept, "mine");
    EXPECT_EXIT(
        {
            MakeRegistered([&] {
                ::mkdir(runFolder.c_str(), 0700);
                WriteAll(runFolder + "/baza.fdb 01-2-03.fb", "restored");
                struct stat made {};
                ::stat(runFolder.c_str(), &made);
                return MadeTemporary{runFolder, FileIdentity{made.st_dev, made.st_ino}};
            });
            RunEnvironment::System().engineHung("Silnik Firebird nie odpowiedział w ciągu 1 s.");
        },
        ::testing::ExitedWithCode(ExitEngineHung), "Silnik Firebird nie odpowiedział w ciągu 1 s");
    EXPECT_FALSE(Exists(runFolder));
    EXPECT_EQ(ReadAll(kept), "mine");
}

// Where the ".bak" name leads: the copy is written there, or refused with a reason that names
// the path; a link is followed to its end (relative, chained, dangling), never replaced.
TEST(SafetyCopyPlace, FollowsLinksToAFileOrAFreeNameAndRefusesAnythingElse) {
    TempFolder folder;
    TempFolder disk; // another folder, as a backup disk would be
    const std::string real = std::filesystem::canonical(disk.path()).string();
    WriteAll(folder / "plain.bak", "old");
    WriteAll(disk / "copy.bak", "old");
    ASSERT_EQ(::mkdir((folder / "folder.bak").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo((folder / "pipe.bak").c_str(), 0600), 0);
    const std::vector<std::pair<std::string, std::string>> links{
        {"absolute.bak", disk / "copy.bak"},
        {"relative.bak",
         "../" + std::filesystem::path(disk.path()).filename().string() + "/copy.bak"},
        {"chain.bak", folder / "absolute.bak"},
        {"dangling.bak", disk / "first.bak"},
        {"to-folder.bak", disk.path()},
        {"to-folder-slash.bak", disk.path() + "/"},
        {"nowhere.bak", disk / "missing/copy.bak"},
        {"loop.bak", folder / "loop.bak"},
    };
    for (const auto& [name, target] : links)
        ASSERT_EQ(::symlink(target.c_str(), (folder / name).c_str()), 0) << name;
    const struct {
        const char* name;
        std::string place;  // empty: refused
        const char* reason; // in the refusal, after the path
    } cases[] = {
        {"plain.bak", folder / "plain.bak", ""},
        {"free.bak", folder / "free.bak", ""},
        {"absolute.bak", real + "/copy.bak", ""},
        {"relative.bak", real + "/copy.bak", ""},
        {"chain.bak", real + "/copy.bak", ""},
        {"dangling.bak", real + "/first.bak", ""},
        {"folder.bak", "", "jest folderem"},
        {"pipe.bak", "", "nie jest zwykłym plikiem"},
        {"to-folder.bak", "", "jest folderem"},
        {"to-folder-slash.bak", "", "prowadzi do folderu"},
        {"nowhere.bak", "", "No such file or directory"},
        {"loop.bak", "", "Too many levels of symbolic links"},
    };
    for (const auto& c : cases) {
        std::string failure;
        const std::optional<CopyPlace> place =
            SafetyCopyPlace(folder / c.name, ::geteuid(), failure);
        EXPECT_EQ(place ? place->path : "", c.place) << c.name << ": " << failure;
        if (c.place.empty()) {
            EXPECT_NE(failure.find(c.reason), std::string::npos) << c.name << ": " << failure;
            EXPECT_TRUE(failure.find(disk.path()) != std::string::npos ||
                        failure.find(folder.path()) != std::string::npos)
                << c.name << ": the path is not named: " << failure;
        }
    }
    EXPECT_EQ(ReadAll(disk / "copy.bak"), "old");
    EXPECT_EQ(FolderEntries(disk.path()).size(), 1u);
}

// Through a link, CopyDbFile replaces the file the link leads to and keeps the link.
TEST(CopyDbFile, ALinkedCopyIsWrittenWhereTheLinkLeads) {
    TempFolder folder;
    TempFolder disk;
    WriteAll(folder / "a.fdb", "database");
    WriteAll(disk / "a.bak", "an older safety copy");
    ASSERT_EQ(::symlink((disk / "a.bak").c_str(), (folder / "a.bak").c_str()), 0);
    ASSERT_TRUE(CopyDbFile(folder / "a.fdb", folder / "a.bak"));
    struct stat link {};
    ASSERT_EQ(::lstat((folder / "a.bak").c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    EXPECT_EQ(ReadAll(disk / "a.bak"), "database");
    EXPECT_EQ(FolderEntries(folder.path()).size(), 2u);
    EXPECT_EQ(FolderEntries(disk.path()).size(), 1u);
}

// Other file systems than the one of /tmp, for the copy-beside path of the swap.
std::vector<std::string> SwapFolders() {
    std::vector<std::string> parents{"/tmp"};
    struct stat shm {
    }, tmp{};
    if (::stat("/dev/shm", &shm) == 0 && ::stat("/tmp", &tmp) == 0 && shm.st_dev != tmp.st_dev)
        parents.push_back("/dev/shm");
    return parents;
}

TEST(ReplaceDatabase, PutsTheNewFileInPlaceWithTheOriginalsOwnerAndMode) {
    for (const auto& parent : SwapFolders()) {
        TempFolder temporary;      // where the restored file is, on /tmp
        TempFolder beside(parent); // the database's folder, the same or another file system
        const std::string db = beside / "baza.fdb";
        const std::string restored = temporary / "baza.fdb 14-5-07.fb";
        WriteAll(db, "original");
        WriteAll(restored, "restored database");
        ::chmod(db.c_str(), 0604);
        const bool root = ::geteuid() == 0;
        if (root) {
            ASSERT_EQ(::chown(db.c_str(), 1234, 2345), 0);
        }
        // The database is reached through a link, which must stay a link.
        ASSERT_EQ(::symlink(db.c_str(), (beside / "link.fdb").c_str()), 0);

        ASSERT_TRUE(ReplaceDatabase(restored, test::TargetOf(beside / "link.fdb"))) << parent;
        EXPECT_EQ(ReadAll(db), "restored database");
        struct stat info {};
        ASSERT_EQ(::lstat((beside / "link.fdb").c_str(), &info), 0);
        EXPECT_TRUE(S_ISLNK(info.st_mode));
        ASSERT_EQ(::stat(db.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0604u) << parent;
        if (root) {
            EXPECT_EQ(info.st_uid, 1234u) << parent;
            EXPECT_EQ(info.st_gid, 2345u) << parent;
        }
        EXPECT_EQ(FolderEntries(beside.path()).size(), 2u) << parent;
    }
}

TEST(ReplaceDatabase, AFailureReplacesNothing) {
    for (const auto& parent : SwapFolders()) {
        TempFolder temporary;
        TempFolder beside(parent);
        const std::string db = beside / "baza.fdb";
        const std::string restored = temporary / "baza.fdb 14-5-07.fb";
        WriteAll(db, "original");
        WriteAll(restored, "restored database");
        EXPECT_FALSE(ReplaceDatabase(temporary / "missing.fb", test::TargetOf(db)));
        EXPECT_FALSE(ReplaceDatabase(restored, test::TargetOf(beside / "missing.fdb")));
        {
            ImmutableFolder locked(beside.path());
            if (!locked.ok())
                GTEST_SKIP() << "chattr +i is not available here (needs root on ext4 or tmpfs)";
            EXPECT_FALSE(ReplaceDatabase(restored, test::TargetOf(db))) << parent;
        }
        EXPECT_EQ(ReadAll(db), "original");
        EXPECT_EQ(ReadAll(restored), "restored database");
        EXPECT_EQ(FolderEntries(beside.path()).size(), 1u) << parent;
    }
}

// Another file under the database's name by the time of the swap: nothing is replaced, the other
// file stays, and the outcome says so while the restored file is still whole under its own name
// (the run then removes it), on the same file system and across two.
TEST(ReplaceDatabase, ANameChangedMeanwhileReplacesNothingAndIsToldApart) {
    for (const auto& parent : SwapFolders()) {
        SCOPED_TRACE(parent);
        TempFolder temporary;
        TempFolder beside(parent);
        const std::string db = beside / "baza.fdb";
        const std::string restored = temporary / "baza.fdb 14-5-07.fb";
        WriteAll(db, "original");
        WriteAll(restored, "restored database");
        const SwapTarget target = test::TargetOf(db);
        WriteAll(beside / "inna.fdb", "someone else's");
        ASSERT_EQ(::rename((beside / "inna.fdb").c_str(), db.c_str()), 0);

        const SwapOutcome outcome = ReplaceDatabase(restored, target);
        EXPECT_FALSE(outcome.replaced);
        EXPECT_TRUE(outcome.nameChanged);
        EXPECT_EQ(ReadAll(db), "someone else's");
        EXPECT_EQ(ReadAll(restored), "restored database");
        EXPECT_EQ(FolderEntries(beside.path()), std::vector<std::string>{"baza.fdb"});
    }
    // A swap that failed for another reason is no changed name.
    TempFolder temporary;
    EXPECT_FALSE(
        ReplaceDatabase(temporary / "missing.fb", test::TargetOf(temporary / "x")).nameChanged);
}

// The temporary folder on the database's file system but behind another mount (systemd's
// PrivateTmp, a bind-mounted data folder): rename can't cross it, so the swap copies beside the
// database and leaves nothing behind. In a child with a mount namespace of its own (root only).
TEST(ReplaceDatabase, ATemporaryFolderBehindAnotherMountOfTheFileSystemIsCopiedBeside) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a mount namespace and a bind mount";
    TempFolder temporary;
    TempFolder beside;
    const std::string db = beside / "baza.fdb";
    const std::string restored = temporary / "baza.fdb 14-5-07.fb";
    WriteAll(db, "original");
    WriteAll(restored, "restored database");
    ::chmod(db.c_str(), 0640);
    ASSERT_EQ(::chown(db.c_str(), 1234, 2345), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(temporary.path().c_str(), temporary.path().c_str(), nullptr, MS_BIND,
                    nullptr) != 0)
            ::_exit(3);
        if (OnOneMount(restored, beside.path()) || !OnOneMount(db, beside.path()))
            ::_exit(4);
        const SwapOutcome outcome = ReplaceDatabase(restored, test::TargetOf(db));
        ::_exit(outcome.replaced ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3)
        GTEST_SKIP() << "no mount namespace here";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadAll(db), "restored database");
    struct stat info {};
    ASSERT_EQ(::stat(db.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(info.st_uid, 1234u);
    EXPECT_EQ(info.st_gid, 2345u);
    EXPECT_EQ(FolderEntries(beside.path()), std::vector<std::string>{"baza.fdb"});
}

TEST(ReplaceDatabase, AnOwnerThatCannotBeGivenReplacesNothing) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the database to another user";
    TempFolder temporary;
    TempFolder beside;
    const std::string db = beside / "baza.fdb";
    WriteAll(db, "original");
    WriteAll(temporary / "new.fb", "restored database");
    ASSERT_EQ(::chown(db.c_str(), 1234, 1234), 0);
    ASSERT_EQ(::chown((temporary / "new.fb").c_str(), 4321, 4321), 0);
    ::chmod(temporary.path().c_str(), 0777);
    ::chmod(beside.path().c_str(), 0777);
    // As an ordinary user (in a child) the restored file cannot be given to user 1234.
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(4321) != 0 || ::setuid(4321) != 0)
            ::_exit(3);
        ::_exit(ReplaceDatabase(temporary / "new.fb", test::TargetOf(db)) ? 1 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadAll(db), "original");
}

} // namespace
} // namespace tarsel

namespace tarsel {
namespace {

FileIdentity IdentityOf(const std::string& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return {info.st_dev, info.st_ino};
}

// The rename calls a test pretends the file system offers, for as long as it lives.
class OfferedForTheTest {
public:
    explicit OfferedForTheTest(RenameCalls calls) { UseRenameCallsForTests(calls); }
    ~OfferedForTheTest() {
        UseRenameCallsForTests(RenameCalls::Offered);
        OnMovedAsideForTests({});
        OnExchangedForTests({});
    }
    OfferedForTheTest(const OfferedForTheTest&) = delete;
    OfferedForTheTest& operator=(const OfferedForTheTest&) = delete;
};

// Every file under `folder`, its subfolders' too, by path relative to it, with its content.
std::map<std::string, std::string> FilesUnder(const std::string& folder) {
    std::map<std::string, std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            found[std::filesystem::relative(entry.path(), folder).string()] =
                ReadAll(entry.path().string());
    return found;
}

// Whatever the file system offers, and wherever another program moves its file onto the database's
// name (before the swap, into the name the swap has just made free, just after the exchange), no
// file but the expected one is ever replaced, and a file that could not go back under the name
// lies beside it, under the path the swap names. With a plain rename only, nothing moves at all:
// there is no way to put a file under a name that can't replace one moved there meanwhile.
TEST(RenameOver, NoFileMovedOntoTheNameIsLostAndWhatStaysAsideIsNamed) {
    enum class Meanwhile {
        Nothing,
        MovedOntoTheNameBefore,
        MovedOntoTheFreeName,
        MovedAfterExchange
    };
    const struct {
        RenameCalls calls;
        Meanwhile meanwhile;
        bool renamed;
        int error;              // errno when not renamed
        const char* originalAt; // "" gone (replaced), "aside" the path the swap names
        const char* othersAt;   // where someone else's file is at the end
    } cases[] = {
        {RenameCalls::Offered, Meanwhile::Nothing, true, 0, "", "inna.fdb"},
        {RenameCalls::Offered, Meanwhile::MovedOntoTheNameBefore, false, ESTALE, "stara.fdb",
         "baza.fdb"},
        // The exchange leaves the name no instant free: the hook of the move aside is not met.
        {RenameCalls::Offered, Meanwhile::MovedOntoTheFreeName, true, 0, "", "inna.fdb"},
        // Moved over the restored file by the other program itself: its file holds the name.
        {RenameCalls::Offered, Meanwhile::MovedAfterExchange, true, 0, "", "baza.fdb"},
        {RenameCalls::WithoutExchange, Meanwhile::Nothing, true, 0, "", "inna.fdb"},
        {RenameCalls::WithoutExchange, Meanwhile::MovedOntoTheNameBefore, false, ESTALE,
         "stara.fdb", "baza.fdb"},
        {RenameCalls::WithoutExchange, Meanwhile::MovedOntoTheFreeName, false, ESTALE, "aside",
         "baza.fdb"},
        {RenameCalls::WithoutExchange, Meanwhile::MovedAfterExchange, true, 0, "", "inna.fdb"},
        {RenameCalls::PlainRenameOnly, Meanwhile::Nothing, false, EOPNOTSUPP, "baza.fdb",
         "inna.fdb"},
        {RenameCalls::PlainRenameOnly, Meanwhile::MovedOntoTheNameBefore, false, EOPNOTSUPP,
         "stara.fdb", "baza.fdb"},
        {RenameCalls::PlainRenameOnly, Meanwhile::MovedOntoTheFreeName, false, EOPNOTSUPP,
         "baza.fdb", "inna.fdb"},
        {RenameCalls::PlainRenameOnly, Meanwhile::MovedAfterExchange, false, EOPNOTSUPP, "baza.fdb",
         "inna.fdb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("calls " + std::to_string(static_cast<int>(c.calls)) + ", meanwhile " +
                     std::to_string(static_cast<int>(c.meanwhile)));
        const OfferedForTheTest offered(c.calls);
        test::TempFolder folder;
        const std::string target = folder / "baza.fdb", fresh = folder / "nowa.fb",
                          other = folder / "inna.fdb";
        test::WriteAll(target, "original");
        test::WriteAll(fresh, "restored");
        test::WriteAll(other, "someone else's");
        const FileIdentity expected = IdentityOf(target);
        const auto moveOtherOntoTheName = [&] {
            ASSERT_EQ(::rename(other.c_str(), target.c_str()), 0);
        };
        if (c.meanwhile == Meanwhile::MovedOntoTheNameBefore) {
            ASSERT_EQ(::rename(target.c_str(), (folder / "stara.fdb").c_str()), 0);
            moveOtherOntoTheName();
        }
        if (c.meanwhile == Meanwhile::MovedOntoTheFreeName)
            OnMovedAsideForTests(moveOtherOntoTheName);
        if (c.meanwhile == Meanwhile::MovedAfterExchange)
            OnExchangedForTests(moveOtherOntoTheName);
        std::string setAside;
        errno = 0;
        EXPECT_EQ(RenameOver(fresh, target, expected, &setAside), c.renamed);
        if (!c.renamed) {
            EXPECT_EQ(errno, c.error);
        }
        std::map<std::string, std::string> files = FilesUnder(folder.path());
        const auto take = [&](const std::string& name) {
            const auto found = files.find(name);
            const std::string content = found == files.end() ? "(none)" : found->second;
            if (found != files.end())
                files.erase(found);
            return content;
        };
        // Someone else's file, whole, where it was moved: never replaced by the swap.
        EXPECT_EQ(take(c.othersAt), "someone else's");
        if (std::string(c.originalAt) == "aside") {
            ASSERT_FALSE(setAside.empty());
            // Beside the database, in a folder of its own, not in the run's.
            EXPECT_EQ(FolderOf(FolderOf(setAside)), folder.path());
            EXPECT_EQ(take(std::filesystem::relative(setAside, folder.path()).string()),
                      "original");
        } else {
            EXPECT_EQ(setAside, "");
            if (*c.originalAt) {
                EXPECT_EQ(take(c.originalAt), "original");
            }
        }
        if (c.renamed && std::string(c.othersAt) != "baza.fdb") {
            EXPECT_EQ(take("baza.fdb"), "restored");
        }
        if (!c.renamed) {
            EXPECT_EQ(take("nowa.fb"), "restored"); // still there, for the user
        }
        EXPECT_EQ(files, (std::map<std::string, std::string>{})) << "left over";
    }
}

// What the file system offers is learnt from the file system (a test's choice caps it), and
// trying leaves nothing behind.
TEST(RenameOver, TheCallsOfferedAreLearntAndTheTrialLeavesNothing) {
    for (const RenameCalls calls :
         {RenameCalls::Offered, RenameCalls::WithoutExchange, RenameCalls::PlainRenameOnly}) {
        const OfferedForTheTest offered(calls);
        test::TempFolder folder;
        EXPECT_EQ(RenameCallsIn(folder.path()), calls);
        EXPECT_TRUE(FolderEntries(folder.path()).empty());
    }
    EXPECT_EQ(RenameCallsIn("/nonexistent-folder-of-tarsel"), std::nullopt);
}

// The swap replaces only the file it was given: one moved onto the name meanwhile stays.
TEST(RenameOver, ReplacesOnlyTheExpectedFile) {
    for (const bool movedOnto : {false, true}) {
        SCOPED_TRACE(movedOnto ? "another file moved onto the name" : "the expected file");
        test::TempFolder folder;
        const std::string target = folder / "baza.fdb", fresh = folder / "nowa.fb";
        test::WriteAll(target, "original");
        test::WriteAll(fresh, "restored");
        const FileIdentity expected = IdentityOf(target);
        if (movedOnto) {
            test::WriteAll(folder / "inna.fdb", "someone else's");
            ASSERT_EQ(::rename((folder / "inna.fdb").c_str(), target.c_str()), 0);
        }
        errno = 0;
        const bool renamed = RenameOver(fresh, target, expected);
        EXPECT_EQ(renamed, !movedOnto);
        EXPECT_EQ(ReadAll(target), movedOnto ? "someone else's" : "restored");
        if (movedOnto) {
            EXPECT_EQ(errno, ESTALE);
            EXPECT_EQ(ReadAll(fresh), "restored"); // still there, for the user
        }
        EXPECT_EQ(FolderEntries(folder.path()).size(), movedOnto ? 2u : 1u);
    }
}

// Another program exchanges the name with a second file again and again while the swap runs:
// whichever file the exchange meets, the other program's file is never lost, and the restored
// file is either in place of the expected one or back under its own name.
// The same where the file system offers no exchange (the name is moved aside first) or only a
// plain rename (nothing moves).
TEST(RenameOver, NamesExchangedMeanwhileLoseNoFile) {
    test::TempFolder folder;
    const std::string target = folder / "baza.fdb", other = folder / "inna.fdb",
                      fresh = folder / "nowa.fb";
    for (int round = 0; round < 600; ++round) {
        const RenameCalls calls = std::array{RenameCalls::Offered, RenameCalls::WithoutExchange,
                                             RenameCalls::PlainRenameOnly}[round % 3];
        SCOPED_TRACE("round " + std::to_string(round) + ", calls " +
                     std::to_string(static_cast<int>(calls)));
        const OfferedForTheTest offered(calls);
        for (const std::string& name : FolderEntries(folder.path()))
            std::filesystem::remove_all(folder / name);
        test::WriteAll(target, "original");
        test::WriteAll(other, "someone else's");
        test::WriteAll(fresh, "restored");
        const FileIdentity expected = IdentityOf(target);
        std::atomic<bool> stop{false};
        std::atomic<int> exchanges{0};
        std::thread mover([&] {
            while (!stop) {
                ::renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
                ++exchanges;
            }
        });
        while (exchanges < 3)
            std::this_thread::yield();
        const bool renamed = RenameOver(fresh, target, expected);
        stop = true;
        mover.join();
        std::multiset<std::string> found;
        for (const auto& [name, content] : FilesUnder(folder.path()))
            found.insert(content);
        EXPECT_EQ(found.count("someone else's"), 1u);
        EXPECT_EQ(found.count("restored"), 1u);
        EXPECT_EQ(found.count("original"), renamed ? 0u : 1u);
        if (!renamed) {
            EXPECT_EQ(ReadAll(fresh), "restored");
        }
    }
}

// A program exchanging two names that is off the processor for a while (a busy machine) parks
// the restored file under the other name just after the swap's exchange took the wrong file: the
// undo waits until it can have its own file back, rather than giving up after a burst of attempts
// and leaving someone else's file under the run's name.
TEST(RenameOver, TheUndoWaitsForAProgramThatKeepsOurFileAwayForAWhile) {
    test::TempFolder folder;
    const std::string target = folder / "baza.fdb", other = folder / "inna.fdb",
                      fresh = folder / "nowa.fb";
    // The locked original was moved to the other name and someone else's file onto its own.
    test::WriteAll(other, "original");
    test::WriteAll(target, "someone else's");
    test::WriteAll(fresh, "restored");
    const FileIdentity expected = IdentityOf(other);
    const OfferedForTheTest offered(RenameCalls::Offered);
    std::thread later;
    OnExchangedForTests([&] {
        // The other program's exchange, then its pause before the next one.
        ::renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
        later = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            ::renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
        });
    });
    EXPECT_FALSE(RenameOver(fresh, target, expected));
    EXPECT_EQ(errno, ESTALE);
    later.join();
    EXPECT_EQ(ReadAll(fresh), "restored");
    EXPECT_EQ((std::multiset<std::string>{ReadAll(target), ReadAll(other)}),
              (std::multiset<std::string>{"original", "someone else's"}));
    EXPECT_EQ(FolderEntries(folder.path()).size(), 3u);
}

} // namespace
} // namespace tarsel
