#include "Run.h"

#include "BackgroundIo.h"
#include "BackupPipe.h"
#include "DatabaseCustody.h"
#include "DatabaseFile.h"
#include "DatabaseRefusals.h"
#include "DatabaseSwap.h"
#include "EngineName.h"
#include "FileFunctions.h"
#include "Globals.h"
#include "JobWait.h"
#include "Leftovers.h"
#include "OffTheWindowThread.h"
#include "OriginalState.h"
#include "PlainErrors.h"
#include "RunWindow.h"
#include "StreamedJobs.h"
#include "SwapPreflight.h"
#include "services/ClientLibrary.h"
#include "services/DatabaseInspector.h"
#include "services/DatabaseState.h"
#include "services/DatabaseWatch.h"
#include "services/Errors.h"
#include "services/MaintenanceJobs.h"
#include "services/OwnerAccount.h"
#include "services/ServiceComponents.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tarsel {

namespace {

using namespace RunTexts;

bool IsFile(const std::string& path) {
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Whether two paths lead to one file (both exist and share device and inode).
bool SameFile(const std::string& first, const std::string& second) {
    struct stat a {};
    struct stat b {};
    return first == second || (::stat(first.c_str(), &a) == 0 && ::stat(second.c_str(), &b) == 0 &&
                               a.st_dev == b.st_dev && a.st_ino == b.st_ino);
}

TimeOfDay LocalTimeOfDay() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return {local.tm_hour, local.tm_min, local.tm_sec};
}

// Undoes the run's changes to the window on every way out, an error passing out included. Unless
// the run succeeded or kept its folder for the user, the temporary files go at once, whatever
// ended the run, so that a failure never leaves a full disk behind.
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
            RemoveRunFolder(runFolder.path, temporaryFiles_);
            UnregisterTemporary(runFolder.path);
        }
    }
    void MakeRunFolder(const std::string& parent) {
        runFolder = MakeLockedRunFolder(parent);
        MarkRunFolder(runFolder);
    }
    // The run's files in its folder: removed on every way out but the kept folder.
    void RemoveOnEveryEnd(std::vector<std::string> files) { temporaryFiles_ = std::move(files); }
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
    std::vector<std::string> temporaryFiles_;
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

// What the backup job adds to the engine's counters between the custody's two readings: one
// attachment and one transaction (the same in every engine mode).
constexpr OwnActivity BackupActivity{1, 1};

// mon$shutdown_mode of a database that takes one attachment at a time.
constexpr int SingleUserShutdown = 2;

// Another user's transaction was active when the jobs were to start: the backup must not begin.
struct SomeoneElseWriting {};

// The safety copy could not take the ".bak" name after the backup.
struct SafetyCopyNotKept {};

RunOutcome Fail(RunWindow& window, std::string_view text) {
    window.SetErrors(std::string(text));
    return {RunOutcome::Kind::Failed, std::string(text)};
}

// A restore that ended without an error can still have left a database that is not the whole
// one: only a database in the original's state (shutdown and access mode), with its owner, page
// size and active indexes is put in place.
bool RestoredDatabaseIsSound(const RunEnvironment& environment, const std::string& restoredFile,
                             const DatabaseFacts& original) {
    try {
        const DatabaseFacts restored = environment.inspect(restoredFile);
        return restored.shutdownMode == original.shutdownMode &&
               restored.readOnly == original.readOnly && restored.owner == original.owner &&
               restored.pageSize == original.pageSize &&
               restored.activeIndexes == original.activeIndexes;
    } catch (const EIBError&) {
        return false;
    }
}

// The header's settings and state as the engine reports them without attaching; nothing for a
// file the engine can't report on (the first look says why).
std::optional<std::string> HeaderSettings(const RunEnvironment& environment,
                                          const std::string& path) {
    if (!environment.readHeader)
        return std::nullopt;
    try {
        return environment.readHeader(path).settings;
    } catch (const EIBError&) {
        return std::nullopt;
    }
}

// Files of runs that were killed or crashed: only a run that holds their lock may still use them.
// The folders of the database and of its safety copy are never taken for a run's own.
void RemoveWhatEndedRunsLeft(const DatabaseCustody& custody, const std::string& database,
                             const std::string& temporaryFolder) {
    const std::string target = custody.Target().path;
    RemoveLeftoverCopies(target);
    RemoveLeftoverCopies(SafetyCopyName(database));
    RemoveLeftoversOfEndedRuns(temporaryFolder, {FolderOf(target), FolderOf(database),
                                                 FolderOf(SafetyCopyName(database))});
}

// The backup streamed into the restore through a named pipe in the run's folder; where the pipe
// can't be made (a file system without named pipes), nothing, and the file form runs instead.
std::unique_ptr<BackupPipe> OpenBackupPipe(const RunEnvironment& environment,
                                           const std::string& path) {
    if (!environment.streamJobs)
        return nullptr;
    try {
        return std::make_unique<BackupPipe>(path);
    } catch (const EOSError&) {
        return nullptr;
    }
}

template <class StartBackup, class StartRestore, class BackupRead>
void RunBothJobsStreamed(RunWindow& window, TIBBackupService& backup, TIBRestoreService& restore,
                         BackupPipe& pipe, const std::string& database,
                         const std::string& restoredFile, const RunEnvironment& environment,
                         StartBackup startBackup, StartRestore startRestore,
                         BackupRead backupRead) {
    // Opened only once the backup has ended: the custody judges who holds the database by the
    // descriptors of this process.
    FileHandle originalFile;
    std::jthread originalPagesDropped;
    EarlyWriteback writeback(restoredFile);
    RunStreamedJobs(window, backup, restore, pipe,
                    {[&] { startBackup(pipe.Path()); }, [&] { startRestore("stdin"); },
                     [&] {
                         backupRead();
                         // Nothing reads the original's cached pages again (see the file form).
                         originalFile = FileHandle(::open(database.c_str(), O_RDONLY | O_CLOEXEC));
                         originalPagesDropped = DropCachedPagesMeanwhile(originalFile.get());
                         if (environment.reached)
                             environment.reached(RunPoint::BackupEnded);
                     }});
    // A folder kept after a failed copy back holds the restored file, not an empty pipe.
    ::unlink(pipe.Path().c_str());
}

// The run from its first look at the database to the swap, the engine given the run's own name of
// the file.
RunOutcome RunOnTheFile(RunWindow& window, TIBBackupService& backup, TIBRestoreService& restore,
                        const RunEnvironment& environment, DatabaseFile file, RunCleanup& cleanup,
                        const std::string& database, const std::string& temporaryFolder) {
    const std::optional<std::string> settingsBefore =
        HeaderSettings(environment, file.EnginePath());
    const OriginalState original = ReadOriginal(environment, file);
    if (!original.refusal.empty())
        return Fail(window, original.refusal);

    // Locked from here, so that the safety copy cannot be torn by a writer and a database open
    // elsewhere ends the run before anything is copied; see DatabaseCustody for the rest.
    DatabaseCustody custody(std::move(file), environment.openWatch, environment.readHeader,
                            environment.reached);
    // The restored file takes the state the first look found, which the lock must find still.
    if (!custody.Named() || (settingsBefore && *settingsBefore != custody.SettingsAtStart()))
        return Fail(window, ChangedMeanwhile);
    RemoveWhatEndedRunsLeft(custody, database, temporaryFolder);
    if (const auto shortage =
            TemporarySpaceShortage(temporaryFolder, database, environment.freeSpace))
        return Fail(window, *shortage);
    // The copy keeps its temporary name until the backup has read the whole database: a
    // damaged database must never replace the last good copy.
    std::optional<BesideCopy> safetyCopy;
    if (window.CopyOptionTicked()) {
        CopyFileName = SafetyCopyName(database);
        window.SetInfo(std::string(CopyingTo) + CopyFileName);
        const std::string lockedFile = custody.Lock().Path();
        if (!CopyOffTheWindowThread(window, [&] {
                safetyCopy = environment.copyFile(lockedFile, CopyFileName);
                return safetyCopy.has_value();
            }))
            return Fail(window, CopyFailed);
    }

    // A fresh folder of our own, so that nobody can plant or redirect a file under our names.
    cleanup.MakeRunFolder(temporaryFolder);
    BackupFileName =
        TemporaryName(cleanup.RunFolderPath(), database, TimeStamp(environment.clock()), ".fbk");
    const std::string restoredFile =
        TemporaryName(cleanup.RunFolderPath(), database, TimeStamp(environment.clock()), ".fb");
    cleanup.RemoveOnEveryEnd({BackupFileName, restoredFile});
    window.SetSizes(std::string(SizeBefore) + SizeFigureText(custody.Lock().Size()) +
                    std::string(KB));

    // The safety copy takes the ".bak" name only once the backup has read the whole database
    // without an error: a damaged database never replaces the last good copy.
    const auto keepSafetyCopy = [&] {
        if (safetyCopy && !safetyCopy->RenameOnto())
            throw SafetyCopyNotKept();
    };
    const auto startBackup = [&](const std::string& backupFile) {
        if (!custody.LetTheEngineIn())
            throw SomeoneElseWriting();
        if (original.facts.shutdownMode == SingleUserShutdown)
            custody.LetGoOfTheWatch();
        if (environment.reached)
            environment.reached(RunPoint::WatchAttached);
        backup.DatabaseName = custody.EnginePath();
        backup.Attach();
        backup.BackupFile = {backupFile};
        backup.ServiceStart();
    };
    const auto startRestore = [&](const std::string& backupFile) {
        restore.DatabaseName = {restoredFile};
        restore.BackupFile = {backupFile};
        PrepareRestore(restore, original);
        restore.Attach();
        restore.ServiceStart();
    };
    try {
        if (const std::unique_ptr<BackupPipe> pipe = OpenBackupPipe(environment, BackupFileName)) {
            RunBothJobsStreamed(window, backup, restore, *pipe, custody.OwnPath(), restoredFile,
                                environment, startBackup, startRestore, keepSafetyCopy);
        } else {
            RunJob(window, backup, BackingUp, BackupOk, [&] { startBackup(BackupFileName); });
            if (environment.reached)
                environment.reached(RunPoint::BackupEnded);
            if (!IsFile(BackupFileName))
                return Fail(window, BackupFailed);
            keepSafetyCopy();

            // Nothing reads the original's cached pages again: dropped while the restore runs,
            // they are not freed on the swap's path when the replaced file's last handle closes.
            const FileHandle originalFile(::open(custody.OwnPath().c_str(), O_RDONLY | O_CLOEXEC));
            std::jthread originalPagesDropped = DropCachedPagesMeanwhile(originalFile.get());
            EarlyWriteback writeback(restoredFile);
            RunJob(window, restore, Restoring, RestoreOk, [&] { startRestore(BackupFileName); });
        }
    } catch (const SomeoneElseWriting&) {
        return Fail(window, ChangedMeanwhile);
    } catch (const SafetyCopyNotKept&) {
        return Fail(window, CopyFailed);
    } catch (const EIBError&) {
        // Firebird 4 ends a restore that could not rebuild an index with an error of the job;
        // Firebird 3 only writes the reasons. The user sees them the same way from either.
        const std::string refused = RestoreFailureText(restore.OutputSoFar());
        if (refused == RestoreFailed)
            throw;
        return Fail(window, refused);
    }
    if (environment.reached)
        environment.reached(RunPoint::RestoreEnded);
    if (!IsFile(restoredFile) || !GiveOriginalsState(environment, restoredFile, original.facts) ||
        !RestoredDatabaseIsSound(environment, restoredFile, original.facts))
        return Fail(window, RestoreFailureText(restore.OutputSoFar()));

    window.SetInfo(std::string(CopyingBack));
    if (!custody.TakeBack(window, environment.releaseWaitMilliseconds, BackupActivity))
        return Fail(window, ChangedMeanwhile);
    if (environment.reached)
        environment.reached(RunPoint::BeforeReplace);
    if (!custody.MayReplace())
        return Fail(window, ChangedMeanwhile);
    SwapOutcome swap;
    if (!CopyOffTheWindowThread(window, [&] {
            swap = environment.replaceDatabase(restoredFile, custody.Target());
            return swap.replaced;
        })) {
        const int reason = errno;
        window.SetInfo(std::string(RestoredFileIs) + restoredFile + "\"");
        cleanup.KeepRunFolder();
        return Fail(window, swap.notKept.empty() ? CopyBackFailureText(reason, database)
                                                 : SwapFailureText(swap));
    }
    custody.Release();

    window.SetInfo(std::string(Done));
    // The new database is live from the swap on: another user may already have attached it, so
    // its size is read without taking the lock.
    struct stat swapped {};
    const std::string sizeAfter = SizeFigureText(::stat(database.c_str(), &swapped) == 0
                                                     ? static_cast<std::int64_t>(swapped.st_size)
                                                     : FileSizeBytes(database));
    window.SetSizes(window.Sizes() + std::string(SizeAfter) + sizeAfter + std::string(KB));
    cleanup.Finish();
    if (AutoStart)
        window.CloseWindow();
    return {};
}

} // namespace

RunEnvironment RunEnvironment::System() {
    RunEnvironment environment;
    environment.clock = LocalTimeOfDay;
    environment.temporaryFolder = GetTempDir;
    environment.inspect = [](const std::string& path) {
        return InspectDatabase(LoadClientLibrary(), path);
    };
    environment.restoreAccount = [](const std::string& owner) {
        return RestoreParamsKeepingOwner(LoadClientLibrary(), owner);
    };
    environment.setState = [](const std::string& path, bool readOnly, int shutdownMode) {
        SetDatabaseState(LoadClientLibrary(), path, readOnly, shutdownMode);
    };
    environment.openWatch = [](const std::string& path) {
        return std::make_unique<DatabaseWatch>(LoadClientLibrary(), path);
    };
    environment.readHeader = [](const std::string& path) {
        const HeaderCounters header = ReadHeaderCounters(path);
        return HeaderReading{{header.lastAttachmentId, header.nextTransaction}, header.settings};
    };
    environment.copyFile = WriteSafetyCopy;
    environment.replaceDatabase = ReplaceDatabase;
    environment.freeSpace = FreeBytesIn;
    return environment;
}

RunOutcome ArchiwRun(RunWindow& window, TIBBackupService& backup, TIBRestoreService& restore) {
    return ArchiwRun(window, backup, restore, RunEnvironment::System());
}

RunOutcome ArchiwRun(RunWindow& window, TIBBackupService& backup, TIBRestoreService& restore,
                     const RunEnvironment& environment) {
    DbFileName = NamedFile(window.DatabaseFileName(), IsFile);
    const std::string database = DbFileName;
    std::optional<DatabaseFile> file =
        IsFile(database) ? DatabaseFile::Resolve(database) : std::nullopt;
    if (!file)
        return Fail(window, NoFile);
    // What ended runs left of their own names beside the database is not a user's hard link.
    file->RemoveEndedRunsNames();
    // An absolute path, so that the engine never takes a bare name for one of its aliases; judged
    // as it will be with the run's own name.
    const std::string engineDatabase = EngineName::Projected(file->EnginePath());
    const std::string temporaryFolder = environment.temporaryFolder();
    if (!PathsFitTheEngine(engineDatabase, temporaryFolder))
        return Fail(window, PathTooLong);
    if (!PathsReachTheEngine(engineDatabase, temporaryFolder))
        return Fail(window, ColonInPath);
    if (window.CopyOptionTicked() && SameFile(SafetyCopyName(database), database))
        return Fail(window, CopyWouldReplaceDatabase);
    // Another run at work on the database holds a name of its own for it: the database is open
    // elsewhere, and that name is not a hard link of the user's.
    if (file->NamedByARunningRun())
        throw OpenError(database, EWOULDBLOCK);
    // A swap that could not be done is known now, before an hour of backup and restore.
    if (const std::optional<std::string> refusal = SwapRefusal(database, temporaryFolder))
        return Fail(window, *refusal);

    window.SetActionEnabled(false);
    RunCleanup cleanup(window);
    // The engine names the file in its errors by the path it was given; the user knows it by the
    // path it had before the run gave it a name of its own.
    const std::string usersPath = file->UsersEnginePath();
    // From here the engine reaches the database only through the run's own name of it.
    file->TakeEngineName();
    if (environment.reached)
        environment.reached(RunPoint::OwnNameMade);
    const std::string enginePath = file->EnginePath();
    try {
        return RunOnTheFile(window, backup, restore, environment, std::move(*file), cleanup,
                            database, temporaryFolder);
    } catch (Exception& error) {
        if (enginePath != usersPath)
            error.ReplaceInMessage(enginePath, usersPath);
        throw;
    }
}

} // namespace tarsel
