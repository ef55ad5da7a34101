#include "Run.h"

#include "BackgroundIo.h"
#include "DatabaseLock.h"
#include "DatabaseSwap.h"
#include "FileFunctions.h"
#include "Globals.h"
#include "JobWait.h"
#include "Leftovers.h"
#include "OffTheWindowThread.h"
#include "PlainErrors.h"
#include "RunWindow.h"
#include "services/ClientLibrary.h"
#include "services/DatabaseInspector.h"
#include "services/Errors.h"
#include "services/ServiceComponents.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tarsel {

namespace {

using namespace RunTexts;

bool IsFile(const std::string& path) {
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool Exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

TimeOfDay LocalTimeOfDay() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return {local.tm_hour, local.tm_min, local.tm_sec};
}

// Undoes the run's changes to the window on every way out, an error passing out included, and
// removes the per-run folder when nothing is left in it. A folder that still holds files is
// removed by a later run, unless it is kept for the user.
class RunCleanup {
public:
    explicit RunCleanup(RunWindow& window) : window_(window) {}
    ~RunCleanup() { Finish(); }
    void Finish() {
        if (finished_)
            return;
        finished_ = true;
        window_.SetBusyCursor(false);
        window_.SetActionEnabled(true);
        if (!runFolder.path.empty()) {
            ::rmdir(runFolder.path.c_str());
            UnregisterTemporary(runFolder.path);
        }
    }
    void MakeRunFolder(const std::string& parent) {
        runFolder = MakeLockedRunFolder(parent);
        RegisterTemporary(runFolder.path);
    }
    // The folder's files stay where the user was told they are.
    void KeepRunFolder() {
        tarsel::KeepRunFolder(runFolder.path);
        UnregisterTemporary(runFolder.path);
        runFolder.path.clear();
    }
    const std::string& RunFolderPath() const { return runFolder.path; }
    RunCleanup(const RunCleanup&) = delete;
    RunCleanup& operator=(const RunCleanup&) = delete;

private:
    RunFolder runFolder;
    RunWindow& window_;
    bool finished_ = false;
};

// One job phase: hourglass, the progress text, the job's calls, the wait, the "OK" text; the
// component is detached and the cursor restored on the way out, also when an error passes out.
template <class StartJob>
void RunJob(RunWindow& window, TIBControlService& service, std::string_view runningText,
            std::string_view doneText, StartJob startJob) {
    try {
        window.SetBusyCursor(true);
        window.SetInfo(std::string(runningText));
        startJob();
        WaitForJob(service, window);
        window.SetBusyCursor(false);
        window.SetInfo(std::string(doneText));
    } catch (...) {
        if (service.Active()) {
            try {
                service.Detach();
            } catch (...) {
                // The job's own error is the one the user must see.
            }
        }
        window.SetBusyCursor(false);
        throw;
    }
    if (service.Active())
        service.Detach();
}

RunOutcome Fail(RunWindow& window, std::string_view text) {
    window.SetErrors(std::string(text));
    return {RunOutcome::Kind::Failed, std::string(text)};
}

// After the backup our own engine may need a moment to close the database; a lock that stays
// out of reach after that means that someone else has opened it.
std::optional<DatabaseLock> LockAfterBackup(const std::string& database, RunWindow& window,
                                            int waitMilliseconds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMilliseconds);
    // The engine usually lets go within a few milliseconds: short steps first, then longer ones.
    for (int step = 1;; step = std::min(2 * step, 20)) {
        if (auto lock = DatabaseLock::TryAcquire(database))
            return lock;
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        window.WaitForEvents(step);
    }
}

// A restore that ended without an error can still have left a database that is not the whole
// one: only an online database with the original's page size and active indexes is put in place.
bool RestoredDatabaseIsSound(const RunEnvironment& environment, const std::string& restoredFile,
                             const DatabaseFacts& original) {
    try {
        const DatabaseFacts restored = environment.inspect(restoredFile);
        return restored.shutdownMode == 0 && restored.pageSize == original.pageSize &&
               restored.activeIndexes == original.activeIndexes;
    } catch (const EIBError&) {
        return false;
    }
}

// Files of runs that were killed or crashed: only a run that holds their lock may still use them.
void RemoveWhatEndedRunsLeft(const std::string& database, const std::string& temporaryFolder) {
    std::error_code ignored;
    const std::filesystem::path resolved = std::filesystem::canonical(database, ignored);
    RemoveLeftoverCopies(resolved.empty() ? database : resolved.string());
    RemoveLeftoverCopies(SafetyCopyName(database));
    RemoveLeftoversOfEndedRuns(temporaryFolder);
}

} // namespace

RunEnvironment RunEnvironment::System() {
    RunEnvironment environment;
    environment.clock = LocalTimeOfDay;
    environment.temporaryFolder = GetTempDir;
    environment.inspect = [](const std::string& path) {
        return InspectDatabase(LoadClientLibrary(), path);
    };
    environment.copyFile = CopyDbFile;
    environment.replaceDatabase = ReplaceDatabase;
    environment.freeSpace = FreeBytesIn;
    return environment;
}

RunOutcome ArchiwRun(RunWindow& window, TIBBackupService& backup, TIBRestoreService& restore) {
    return ArchiwRun(window, backup, restore, RunEnvironment::System());
}

RunOutcome ArchiwRun(RunWindow& window, TIBBackupService& backup, TIBRestoreService& restore,
                     const RunEnvironment& environment) {
    DbFileName = WithoutQuotes(window.DatabaseFileName());
    const std::string database = DbFileName;
    if (!IsFile(database))
        return Fail(window, NoFile);
    // An absolute path, so that the engine never takes a bare name for one of its aliases.
    const std::string engineDatabase = FullPath(database);
    const std::string temporaryFolder = environment.temporaryFolder();
    if (!PathsFitTheEngine(engineDatabase, temporaryFolder))
        return Fail(window, PathTooLong);

    window.SetActionEnabled(false);
    RunCleanup cleanup(window);

    // Held from here until the backup, so that the safety copy cannot be torn by a writer and a
    // database open elsewhere ends the run before anything is copied.
    std::optional<DatabaseLock> lock = DatabaseLock::Acquire(database);
    RemoveWhatEndedRunsLeft(database, temporaryFolder);
    if (const auto shortage =
            TemporarySpaceShortage(temporaryFolder, database, environment.freeSpace))
        return Fail(window, *shortage);
    if (window.CopyOptionTicked()) {
        CopyFileName = SafetyCopyName(database);
        window.SetInfo(std::string(CopyingTo) + CopyFileName);
        if (!CopyOffTheWindowThread(window,
                                    [&] { return environment.copyFile(database, CopyFileName); }))
            return Fail(window, CopyFailed);
    }

    // A fresh folder of our own, so that nobody can plant or redirect a file under our names.
    cleanup.MakeRunFolder(temporaryFolder);
    BackupFileName =
        TemporaryName(cleanup.RunFolderPath(), database, TimeStamp(environment.clock()), ".fbk");
    const std::string restoredFile =
        TemporaryName(cleanup.RunFolderPath(), database, TimeStamp(environment.clock()), ".fb");
    if (Exists(BackupFileName))
        ::unlink(BackupFileName.c_str());
    window.SetSizes(std::string(SizeBefore) + SizeFigureText(lock->Size()) + std::string(KB));
    lock.reset(); // our own engine must open the database now

    DatabaseFacts original;
    RunJob(window, backup, BackingUp, BackupOk, [&] {
        original = environment.inspect(engineDatabase);
        backup.DatabaseName = engineDatabase;
        backup.Attach();
        backup.BackupFile = {BackupFileName};
        backup.ServiceStart();
    });
    const std::optional<FileState> afterBackup = ReadFileState(database);
    if (environment.reached)
        environment.reached(RunPoint::BackupEnded);
    if (!IsFile(BackupFileName))
        return Fail(window, BackupFailed);

    auto removeTemporaryFiles = [&] {
        ::unlink(BackupFileName.c_str());
        ::unlink(restoredFile.c_str());
    };
    lock = LockAfterBackup(database, window, environment.releaseWaitMilliseconds);
    if (!lock || !afterBackup || lock->State() != *afterBackup) {
        removeTemporaryFiles();
        return Fail(window, ChangedMeanwhile);
    }

    // Nothing reads the original's cached pages again: dropped while the restore runs, they are
    // not freed on the swap's path when the replaced file's last handle closes.
    std::jthread originalPagesDropped = DropCachedPagesMeanwhile(lock->fd());
    {
        EarlyWriteback writeback(restoredFile);
        RunJob(window, restore, Restoring, RestoreOk, [&] {
            restore.DatabaseName = {restoredFile};
            restore.BackupFile = {BackupFileName};
            restore.Attach();
            restore.ServiceStart();
        });
    }
    if (environment.reached)
        environment.reached(RunPoint::RestoreEnded);
    if (!IsFile(restoredFile))
        return Fail(window, RestoreFailed);
    if (!RestoredDatabaseIsSound(environment, restoredFile, original)) {
        ::unlink(restoredFile.c_str());
        return Fail(window, RestoreFailed);
    }

    window.SetInfo(std::string(CopyingBack));
    if (environment.reached)
        environment.reached(RunPoint::BeforeReplace);
    if (lock->State() != *afterBackup) {
        removeTemporaryFiles();
        return Fail(window, ChangedMeanwhile);
    }
    originalPagesDropped.join();
    if (!CopyOffTheWindowThread(
            window, [&] { return environment.replaceDatabase(restoredFile, database); })) {
        const int reason = errno;
        window.SetInfo(std::string(RestoredFileIs) + restoredFile + "\"");
        cleanup.KeepRunFolder();
        return Fail(window, CopyBackFailureText(reason, database));
    }
    lock.reset();

    window.SetInfo(std::string(Done));
    // The new database is live from the swap on: another user may already have attached it, so
    // its size is read without taking the lock.
    struct stat swapped {};
    const std::string sizeAfter = SizeFigureText(::stat(database.c_str(), &swapped) == 0
                                                     ? static_cast<std::int64_t>(swapped.st_size)
                                                     : FileSizeBytes(database));
    window.SetSizes(window.Sizes() + std::string(SizeAfter) + sizeAfter + std::string(KB));
    removeTemporaryFiles();
    cleanup.Finish();
    if (AutoStart)
        window.CloseWindow();
    return {};
}

} // namespace tarsel
