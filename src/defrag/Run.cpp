#include "Run.h"

#include "BackgroundIo.h"
#include "BackupPipe.h"
#include "Firebird3Child.h"
#include "Globals.h"
#include "JobWait.h"
#include "MoveRun.h"
#include "OffTheWindowThread.h"
#include "OriginalState.h"
#include "PlainErrors.h"
#include "RunWindow.h"
#include "StreamedJobs.h"
#include "safety/DatabaseCustody.h"
#include "safety/DatabaseFile.h"
#include "safety/DatabaseRefusals.h"
#include "safety/DatabaseSwap.h"
#include "safety/DiskFormatMove.h"
#include "safety/EngineName.h"
#include "safety/FileFunctions.h"
#include "safety/FileLockHolders.h"
#include "safety/Leftovers.h"
#include "safety/RunFolderPlace.h"
#include "safety/SafetyCopyPlace.h"
#include "safety/ServerAccount.h"
#include "safety/SwapPreflight.h"
#include "services/ClientConfiguration.h"
#include "services/ClientLibrary.h"
#include "services/DatabaseAliases.h"
#include "services/DatabaseInspector.h"
#include "services/DatabaseState.h"
#include "services/DatabaseStatements.h"
#include "services/DatabaseWatch.h"
#include "services/EngineCallWatch.h"
#include "services/Errors.h"
#include "services/LoginFile.h"
#include "services/MaintenanceJobs.h"
#include "services/OwnerAccount.h"
#include "services/ServiceComponents.h"
#include "services/StoredSettings.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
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

// The owner of the file `path` leads to; root's when it can't be read (the run then fails on the
// file itself).
uid_t OwnerOf(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_uid : 0;
}

// Why a name that the run can't take is out of reach, when it is not simply missing (which the
// usual text says): a folder on the way the user may not enter, a loop of links, a name too long,
// a disk that fails. Empty otherwise.
std::string OutOfReach(const std::string& path) {
    struct stat info {};
    if (path.empty())
        return {};
    if (::stat(path.c_str(), &info) == 0) {
        // A file that is there, but whose folder the run can't hold open.
        char real[PATH_MAX];
        if (!S_ISREG(info.st_mode))
            return {};
        if (::realpath(path.c_str(), real) != nullptr &&
            FileHandle(::open(FolderOf(real).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)).valid())
            return {};
    } else if (errno == ENOENT || errno == ENOTDIR) {
        return {};
    }
    const int reason = errno; // before FullPath, which may meet errors of its own
    return std::string(CannotReach) + FullPath(path) + ": " + std::strerror(reason) + ".";
}

// Whether the engine's error is its open of `path` finding no such file.
bool NameWasGone(const std::string& message, const std::string& path) {
    return message.find("I/O error during \"open\"") != std::string::npos &&
           message.find("\"" + path + "\"") != std::string::npos &&
           message.find(std::strerror(ENOENT)) != std::string::npos;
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
    void MakeRunFolder(const RunFolderPlace& place) {
        if (!place.besideDatabase) {
            runFolder = MakeMarkedRunFolder(place.parent);
            return;
        }
        runFolder = MakeMarkedRunFolder(place.parent, BesideRunFolderPrefix);
        if (!DropInheritedDefaultAcl(runFolder.lock.get())) {
            const int error = errno;
            throw EOSError("Cannot remove the default ACL of \"" + runFolder.path + "\". " +
                           std::strerror(error));
        }
    }
    // The run's files in its folder: removed on every way out but the kept folder.
    void RemoveOnEveryEnd(std::vector<std::string> files) { temporaryFiles_ = std::move(files); }
    // The folder's files stay where the user was told they are.
    void KeepRunFolder() {
        tarsel::KeepRunFolder(runFolder.path);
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

// One job phase: hourglass, the progress text, the job's calls, the wait, the "OK" text (none
// when empty: the caller says it once the job's result is judged); the component is detached and
// the cursor restored on the way out, also when an error passes out.
template <class StartJob>
void RunJob(RunWindow& window, TIBControlService& service, std::string_view runningText,
            std::string_view doneText, StartJob startJob) {
    try {
        window.SetBusyCursor(true);
        window.SetInfo(std::string(runningText));
        startJob();
        // Without a text of its own, the job's end is judged (and its bar filled) by the caller.
        WaitForJob(service, window, !doneText.empty());
        window.SetBusyCursor(false);
        if (!doneText.empty())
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

// isc_rec_in_limbo: the backup met a record of a transaction in limbo.
constexpr long kRecordInLimbo = 335544459;
// isc_no_priv: "no permission for CREATE access to DATABASE ...", the restore's database refused.
constexpr long kNoPermission = 335544352;

// Another user's transaction was active when the jobs were to start: the backup must not begin.
struct SomeoneElseWriting {};

RunOutcome Fail(RunWindow& window, std::string_view text) {
    window.SetErrors(std::string(text));
    return {RunOutcome::Kind::Failed, std::string(text)};
}

std::string EngineHungText(int seconds) {
    return std::string(EngineNotAnswering) + std::to_string(seconds) + " s" +
           std::string(EngineNotAnsweringEnd);
}

// A stretch of the engine's calls that take moments (not the jobs, which may take hours), timed
// by the run's watch as one call: an engine that has not returned within the limit is taken for
// hung, and as it can't be interrupted, the watch tells `engineHung` at once, on its own thread;
// the system's removes the run's files and ends the process. Stop() says whether that happened,
// for a stand-in that returns. Without a watch nothing is timed.
class EngineTimeLimit {
public:
    explicit EngineTimeLimit(EngineCallWatch* watch) : watch_(watch) { call_.emplace(watch); }
    // The calls have returned: the stretch ends. True when the limit had passed.
    bool Stop() {
        call_.reset();
        return watch_ != nullptr && watch_->Expired();
    }

private:
    EngineCallWatch* const watch_;
    std::optional<EngineCallWatch::Call> call_;
};

// Runs `end` when the scope is left, whichever way.
class EndOfScope {
public:
    explicit EndOfScope(std::function<void()> end) : end_(std::move(end)) {}
    ~EndOfScope() { end_(); }
    EndOfScope(const EndOfScope&) = delete;
    EndOfScope& operator=(const EndOfScope&) = delete;

private:
    std::function<void()> end_;
};

// An engine call that did not return within the limit, after a stand-in for the end was told.
struct EngineDidNotAnswer {};

// A restore that ended without an error can still have left a database that is not the whole
// one: only a database in the original's state (shutdown and access mode), with its owner, page
// size, active indexes, difference file and comments on the engine's objects is put in place.
// A database moved to another engine's format is judged by its own indexes: the engine's differ.
bool RestoredDatabaseIsSound(const RunEnvironment& environment, const std::string& restoredFile,
                             const DatabaseFacts& original, bool moved = false) {
    try {
        const DatabaseFacts restored = environment.inspect(restoredFile);
        return restored.shutdownMode == original.shutdownMode &&
               restored.readOnly == original.readOnly && restored.owner == original.owner &&
               restored.pageSize == original.pageSize &&
               (moved ? restored.activeUserIndexes == original.activeUserIndexes
                      : restored.activeIndexes == original.activeIndexes) &&
               restored.differenceFile == original.differenceFile &&
               restored.systemComments == original.systemComments;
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
                             const std::string& copyPlace, const std::string& temporaryFolder) {
    const std::string target = custody.Target().path;
    RemoveLeftoverCopies(target);
    RemoveLeftoverCopies(copyPlace);
    RemoveLeftoversOfEndedRuns(temporaryFolder,
                               {FolderOf(target), FolderOf(database), FolderOf(copyPlace)});
    RemoveLeftoversOfEndedRuns(FolderOf(target) + "/", {}, BesideRunFolderPrefix);
}

std::string CopyFailureText(const std::string& reason) {
    // The usual text as it stands, and its reason after a colon.
    return reason.empty() ? std::string(CopyFailed) : std::string(CopyFailed) + ":\r" + reason;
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

template <class StartBackup, class StartRestore, class RestoreFailed>
void RunBothJobsStreamed(RunWindow& window, TIBBackupService& backup, TIBRestoreService& restore,
                         BackupPipe& pipe, const std::string& database,
                         const std::string& restoredFile, const RunEnvironment& environment,
                         StartBackup startBackup, StartRestore startRestore,
                         RestoreFailed restoreFailed,
                         std::function<void()> awaitBackupElsewhere = {}) {
    // Opened only once the backup has ended: the custody judges who holds the database by the
    // descriptors of this process.
    FileHandle originalFile;
    std::jthread originalPagesDropped;
    EarlyWriteback writeback(restoredFile);
    RunStreamedJobs(window, backup, restore, pipe,
                    {[&] { startBackup(pipe.Path()); },
                     [&] {
                         // Its tables and index builds, for the run's one figure.
                         restore.Verbose = true;
                         startRestore("stdin");
                     },
                     [&] {
                         // Nothing reads the original's cached pages again (see the file form).
                         originalFile = FileHandle(::open(database.c_str(), O_RDONLY | O_CLOEXEC));
                         originalPagesDropped = DropCachedPagesMeanwhile(originalFile.get());
                         if (environment.reached)
                             environment.reached(RunPoint::BackupEnded);
                     },
                     restoreFailed},
                    std::move(awaitBackupElsewhere));
    // A folder kept after a failed copy back holds the restored file, not an empty pipe.
    ::unlink(pipe.Path().c_str());
}

// The account the server's mappings give the run's login, which the privilege belongs to, where
// the engine tells it; empty where it does not.
std::string AccountOnTheServer(const RunEnvironment& environment) {
    if (environment.serverAccount)
        try {
            return environment.serverAccount();
        } catch (const EIBError&) {
            // Debian's servers let no login reach their database of accounts from afar.
        }
    return {};
}

bool IsCreatePrivilegeRefused(const EIBError& error) {
    return error.IBErrorCode() == kNoPermission &&
           error.Message().find("CREATE access") != std::string::npos;
}

// The account the restore created its file under: the run's own, or the owner's, under whose
// name it logs in where the run's own account would not keep the owner.
std::string RestoreAccount(const OriginalState& original) {
    return original.restoreParams.empty() || original.restoreParams == AccountParams()
               ? AccountUser()
               : original.facts.owner;
}

// A server lets only an administrator or an account granted CREATE DATABASE create a file, which
// the restore does only at the end of the backup. A database made and dropped at once in a folder
// of the run's own asks the engine the same question, under the same account, while nothing of
// the database has been read or written. Only the engine's refusal of the privilege is a refusal:
// any other error (a folder the server may not write, say) is the restore's to meet and tell.
std::optional<std::string> CreatePrivilegeRefusal(const RunEnvironment& environment,
                                                  const std::string& temporaryFolder,
                                                  const std::string& database) {
    if (!environment.tryCreate)
        return std::nullopt;
    struct Throwaway {
        RunFolder folder;
        std::string file;
        ~Throwaway() {
            RemoveRunFolder(folder.path, {file});
            UnregisterTemporary(folder.path);
        }
    } throwaway{MakeMarkedRunFolder(temporaryFolder), {}};
    throwaway.file =
        TemporaryName(throwaway.folder.path, database, TimeStamp(environment.clock()), ".fb");
    try {
        environment.tryCreate(throwaway.file);
    } catch (const EIBError& error) {
        if (IsCreatePrivilegeRefused(error))
            return NoCreateDatabasePrivilegeText(AccountUser(), AccountOnTheServer(environment),
                                                 error.Message());
    }
    return std::nullopt;
}

// The run from its first look at the database to the swap, the engine given the run's own name of
// the file.
// `firebird3`: the move to Firebird 4's format (MoveRun.h), whose Firebird 3 engine runs in the
// run's child processes; nothing for a compaction.
RunOutcome RunOnTheFile(RunWindow& window, TIBBackupService& backup, TIBRestoreService& restore,
                        const RunEnvironment& environment, DatabaseFile file, RunCleanup& cleanup,
                        const std::string& database, const std::string& temporaryFolder,
                        bool serverExpected, Firebird3Engine* firebird3) {
    // Each call of the jobs (attach, start, every query, detach) and the custody's letting go of
    // its attachment get the same limit as the short calls below; the jobs themselves may take
    // hours, but no single call of theirs does.
    std::optional<EngineCallWatch> calls;
    if (environment.engineTimeLimitSeconds > 0 && environment.engineHung)
        calls.emplace(std::chrono::seconds(environment.engineTimeLimitSeconds), [&environment] {
            environment.engineHung(EngineHungText(environment.engineTimeLimitSeconds));
        });
    EngineCallWatch* const callWatch = calls ? &*calls : nullptr;
    const EndOfScope componentsUntimed([&] {
        backup.CallWatch = nullptr;
        restore.CallWatch = nullptr;
    });
    backup.CallWatch = callWatch;
    restore.CallWatch = callWatch;
    const auto callsHung = [&] { return calls && calls->Expired(); };

    // The move's child engine keeps its locks in the run's folder, which it needs from its first
    // look on: made now, in the temporary folder (no server takes part), its locks removed on
    // every way out, after the children have ended (declared before them).
    const EndOfScope locksGone([&] {
        if (firebird3 && !firebird3->lockFolder.empty())
            RemoveLockFolder(firebird3->lockFolder);
    });
    std::unique_ptr<Firebird3Backup> childBackup;
    RunEnvironment moveLook = environment;
    if (firebird3) {
        cleanup.MakeRunFolder({temporaryFolder, false});
        firebird3->lockFolder = cleanup.RunFolderPath() + Firebird3LockFolder;
        if (::mkdir(firebird3->lockFolder.c_str(), 0700) != 0) {
            const int error = errno;
            throw EOSError("Cannot create a folder \"" + firebird3->lockFolder + "\". " +
                           std::strerror(error));
        }
        // Firebird 3's engine looks at the database; Firebird 4's can't read its header.
        moveLook.inspect = [firebird3](const std::string& path) {
            return LookWithFirebird3(*firebird3, path);
        };
        moveLook.readHeader = nullptr;
    }

    EngineTimeLimit firstLook(callWatch);
    const std::optional<std::string> createRefusal =
        CreatePrivilegeRefusal(environment, temporaryFolder, database);
    if (createRefusal)
        return Fail(window, firstLook.Stop() ? EngineHungText(environment.engineTimeLimitSeconds)
                                             : *createRefusal);
    const std::optional<std::string> settingsBefore = HeaderSettings(moveLook, file.EnginePath());
    const OriginalState original = ReadOriginal(moveLook, file, settingsBefore, serverExpected);
    if (firstLook.Stop())
        return Fail(window, EngineHungText(environment.engineTimeLimitSeconds));
    if (!original.refusal.empty())
        return Fail(window, original.refusal);
    // A server on this machine writes the run's files as its own account (see ServerAccount),
    // and the restored file that takes the database's place is that account's: only a process
    // of an account trusted anyway is taken for the server. The server opens the database in its
    // folder, and the run's folder goes there when the way allows it (see RunFolderPlace); the
    // temporary folder must let the server's account in otherwise.
    struct stat databaseInfo {};
    const std::vector<uid_t> trusted = ExpectedServerAccounts(
        ::stat(file.OwnPath().c_str(), &databaseInfo) == 0 ? databaseInfo.st_uid : 0);
    std::optional<ServerAccount> server;
    const std::string databasePath = file.UsersEnginePath();
    if (const std::optional<std::string> refusal =
            ServingAccount(original.facts.throughServer, original.facts.serverPid,
                           FolderOf(databasePath), trusted, server))
        return Fail(window, *refusal);
    const RunFolderPlace place = PlaceOfRunFolder(temporaryFolder, databasePath, server);
    if (place.besideDatabase && !PathsFitTheEngine(databasePath, place.parent,
                                                   std::string(BesideRunFolderPrefix) + "XXXXXX/"))
        return Fail(window, PathTooLong);
    if (server && MustLetIn(*server) && !place.besideDatabase)
        if (const std::optional<std::string> closed = FolderClosedTo(*server, place.parent))
            return Fail(window, ServerCannotPassText(*server, *closed));
    if (serverExpected || server)
        if (const std::optional<std::string> refusal =
                SwapRefusal(database, place.parent, {false, server, true}))
            return Fail(window, *refusal);

    // Locked from here, so that the safety copy cannot be torn by a writer and a database open
    // elsewhere ends the run before anything is copied; see DatabaseCustody for the rest.
    EngineTimeLimit headerRead(callWatch);
    // The custody's end detaches its attachment (a detach is what hangs in Classic mode): timed,
    // on every way out, by a call that starts just before the custody goes and ends after it.
    std::optional<EngineCallWatch::Call> custodysEnd;
    std::optional<DatabaseCustody> taken;
    const EndOfScope timeTheCustodysEnd([&] { custodysEnd.emplace(callWatch); });
    try {
        taken.emplace(std::move(file), moveLook.openWatch, moveLook.readHeader,
                      environment.reached);
    } catch (const EFOpenError& error) {
        // The file was free when the first look began; a server that checks passwords in the
        // database itself opened it for that look's login and keeps it.
        if (original.facts.throughServer && original.facts.holdsAccounts &&
            IsOpenElsewhere(error.Message()))
            return Fail(window, OwnAccountsThroughServerText());
        throw;
    }
    DatabaseCustody& custody = *taken;
    if (headerRead.Stop())
        return Fail(window, EngineHungText(environment.engineTimeLimitSeconds));
    // The restored file takes the state the first look found, which the lock must find still.
    // The first look went by the run's own name, which an account that may write into the
    // database's folder can exchange for a folder of its own: what it read counts only when the
    // engine opened the locked file.
    if (!custody.Named() || original.facts.fileId != EngineFileId(custody.Target().expected) ||
        (settingsBefore && *settingsBefore != custody.SettingsAtStart()))
        return Fail(window, ChangedMeanwhile);
    // The move's engine reads a copy: the first lock is held to the swap.
    if (firebird3 && !custody.KeepTheLock())
        return Fail(window, ChangedMeanwhile);
    // Where the ".bak" name leads: a copy written there, and what a killed run left beside it.
    const std::string copyName = SafetyCopyName(database);
    const uid_t databaseOwner = OwnerOf(custody.Lock().Path());
    std::string copyRefusal;
    const std::optional<CopyPlace> copyPlace =
        SafetyCopyPlace(copyName, databaseOwner, copyRefusal);
    RemoveWhatEndedRunsLeft(custody, database, copyPlace ? copyPlace->path : copyName,
                            temporaryFolder);
    if (const auto shortage = TemporarySpaceShortage(place.parent, database, environment.freeSpace,
                                                     place.besideDatabase))
        return Fail(window, *shortage);
    if (firebird3 && environment.freeSpace)
        if (const auto shortage = MoveSpaceShortage(
                place.parent, environment.freeSpace(place.parent), custody.Lock().Size()))
            return Fail(window, *shortage);
    // The copy keeps its temporary name until the restore has rebuilt the database from it: a
    // damaged database must never replace the last good copy.
    std::optional<BesideCopy> safetyCopy;
    // The move can't be undone: its original always stays as the safety copy.
    if (window.CopyOptionTicked() || firebird3) {
        CopyFileName = copyName;
        window.SetInfo(std::string(CopyingTo) + CopyFileName);
        if (!copyPlace)
            return Fail(window, CopyFailureText(copyRefusal));
        const std::string lockedFile = custody.Lock().Path();
        std::string failure;
        if (!CopyOffTheWindowThread(window, [&] {
                WrittenCopy written = environment.copyFile(lockedFile, copyPlace->path);
                safetyCopy = std::move(written.copy);
                failure = std::move(written.failure);
                return safetyCopy.has_value();
            }))
            return Fail(window, CopyFailureText(failure));
    }

    // A fresh folder of our own, so that nobody can plant or redirect a file under our names: in
    // the temporary folder, or beside the database when a server writes there (RunFolderPlace).
    if (!firebird3)
        cleanup.MakeRunFolder(place);
    BackupFileName =
        TemporaryName(cleanup.RunFolderPath(), database, TimeStamp(environment.clock()), ".fbk");
    const std::string restoredFile =
        TemporaryName(cleanup.RunFolderPath(), database, TimeStamp(environment.clock()), ".fb");
    // Named as a run's restored file is, so that a later run removes it where this one was killed.
    const std::string engineCopy = firebird3 ? TemporaryName(cleanup.RunFolderPath(), "ods12",
                                                             TimeStamp(environment.clock()), ".fb")
                                             : std::string();
    cleanup.RemoveOnEveryEnd({BackupFileName, restoredFile, engineCopy});
    window.SetSizes(std::string(SizeBefore) + SizeFigureText(custody.Lock().Size()) +
                    std::string(KB));

    if (firebird3) {
        // What Firebird 3's engine reads: the locked file's copy, the same database as the first
        // look found (nobody changed it between that look and the lock).
        CopyForFirebird3(custody.Lock().Path(), engineCopy);
        EngineTimeLimit copyLook(callWatch);
        const bool same = SameDatabase(original.facts, LookWithFirebird3(*firebird3, engineCopy));
        if (copyLook.Stop())
            return Fail(window, EngineHungText(environment.engineTimeLimitSeconds));
        if (!same)
            return Fail(window, ChangedMeanwhile);
    }
    const auto startBackup = [&](const std::string& backupFile) {
        if (firebird3) {
            childBackup = std::make_unique<Firebird3Backup>(*firebird3, engineCopy, backupFile);
            return;
        }
        EngineTimeLimit watch(callWatch);
        const bool alone =
            custody.LetTheEngineIn(original.facts.shutdownMode == SingleUserShutdown);
        if (watch.Stop())
            throw EngineDidNotAnswer();
        if (!alone)
            throw SomeoneElseWriting();
        // A read-only database keeps the outcome of its transactions in the engine's memory only
        // and numbers new ones from its header on: after a transaction of the watch, the engine
        // hides from the backup the rows of the header's last transaction (a database restored
        // read-only by gbak has them: the owners and privileges its restore set last). With the
        // watch gone the backup's attachment opens the database afresh, and a read-only
        // database's custody rests on its header anyway (DatabaseCustody::TakeBack).
        if (original.facts.shutdownMode == SingleUserShutdown || original.facts.readOnly) {
            const EngineCallWatch::Call letGo(callWatch);
            custody.LetGoOfTheWatch();
        }
        if (environment.reached)
            environment.reached(RunPoint::WatchAttached);
        backup.DatabaseName = custody.EnginePath();
        backup.Attach();
        backup.BackupFile = {backupFile};
        backup.ServiceStart();
    };
    // Set once the restore job has been started; the restore's own failure is told from the
    // backup's by `restoreFailed`.
    bool restoreStarted = false;
    bool restoreFailed = false;
    const auto startRestore = [&](const std::string& backupFile) {
        restore.DatabaseName = {restoredFile};
        restore.BackupFile = {backupFile};
        PrepareRestore(restore, original);
        restore.Attach();
        restore.ServiceStart();
        restoreStarted = true;
    };
    try {
        const std::unique_ptr<BackupPipe> pipe = OpenBackupPipe(environment, BackupFileName);
        if (server && MustLetIn(*server)) {
            const std::string refusal =
                LetServerIn(*server, cleanup.RunFolderPath(), pipe ? pipe->Path() : "");
            if (!refusal.empty())
                return Fail(window, refusal);
        }
        if (pipe) {
            std::function<void()> awaitChild;
            if (firebird3)
                awaitChild = [&] { childBackup->AwaitEnd(); };
            RunBothJobsStreamed(
                window, backup, restore, *pipe, custody.OwnPath(), restoredFile, environment,
                startBackup, startRestore, [&] { restoreFailed = restoreStarted; },
                std::move(awaitChild));
        } else {
            if (firebird3) {
                window.SetInfo(std::string(BackingUp));
                startBackup(BackupFileName);
                childBackup->AwaitEnd();
                window.SetInfo(std::string(BackupOk));
            } else {
                RunJob(window, backup, BackingUp, BackupOk, [&] { startBackup(BackupFileName); });
            }
            if (environment.reached)
                environment.reached(RunPoint::BackupEnded);
            if (!IsFile(BackupFileName))
                return Fail(window, BackupFailed);

            // Nothing reads the original's cached pages again: dropped while the restore runs,
            // they are not freed on the swap's path when the replaced file's last handle closes.
            const FileHandle originalFile(::open(custody.OwnPath().c_str(), O_RDONLY | O_CLOEXEC));
            std::jthread originalPagesDropped = DropCachedPagesMeanwhile(originalFile.get());
            EarlyWriteback writeback(restoredFile);
            restore.Verbose = false;
            try {
                RunJob(window, restore, Restoring, {}, [&] { startRestore(BackupFileName); });
            } catch (const EIBInterBaseError&) {
                restoreFailed = restoreStarted;
                throw;
            }
        }
    } catch (const SomeoneElseWriting&) {
        return Fail(window, ChangedMeanwhile);
    } catch (const EngineDidNotAnswer&) {
        return Fail(window, EngineHungText(environment.engineTimeLimitSeconds));
    } catch (const EIBError& error) {
        if (callsHung())
            return Fail(window, EngineHungText(environment.engineTimeLimitSeconds));
        if (error.IBErrorCode() == kRecordInLimbo)
            return Fail(window, LimboText(database, error.Message()));
        if (IsCreatePrivilegeRefused(error)) {
            const std::string account = RestoreAccount(original);
            return Fail(window, NoCreateDatabasePrivilegeText(account, account, error.Message(),
                                                              /*engineAttached=*/true));
        }
        // The backup read the database, but the engine could not rebuild it from what it read
        // (as a rule: the database's own data breaks a constraint of its own). That is the
        // run's expected failure, said plainly; the engine's reason stays beneath it.
        if (!restoreFailed || dynamic_cast<const EIBInterBaseError*>(&error) == nullptr) {
            // So is a temporary folder full or out of inodes before the restore failed (the
            // engine's "cannot open backup file" says neither).
            if (!IsOpenElsewhere(error.Message()) &&
                (IsFullDiskMessage(error.Message()) || NoRoomLeftIn(place.parent)))
                return Fail(window, FullTemporaryFolderText(place.parent) + "\r" + error.Message());
            throw;
        }
        const std::optional<std::string> cause = PlainCause(error.Message(), place.parent);
        return Fail(window,
                    cause ? std::string(RestoreFailed) + "\r" + *cause + "\r" + error.Message()
                          : RestoreFailureText(restore.OutputSoFar(), error.Message()));
    }
    if (callsHung())
        return Fail(window, EngineHungText(environment.engineTimeLimitSeconds));
    if (environment.reached)
        environment.reached(RunPoint::RestoreEnded);
    if (!IsFile(restoredFile))
        return Fail(window, RestoreFailureText(restore.OutputSoFar()));
    EngineTimeLimit restoredCheck(callWatch);
    const auto notKept = KeepWhatTheRestoreDrops(environment, restoredFile, original.facts);
    const bool sound =
        !notKept && GiveOriginalsState(environment, restoredFile, original.facts) &&
        RestoredDatabaseIsSound(environment, restoredFile, original.facts, firebird3 != nullptr);
    if (restoredCheck.Stop())
        return Fail(window, EngineHungText(environment.engineTimeLimitSeconds));
    if (notKept)
        return Fail(window, NotKeptAfterRestoreText(*notKept));
    // A restore that ended without an error has not necessarily left a sound database.
    if (!sound)
        return Fail(window, RestoreFailureText(restore.OutputSoFar()));
    // The jobs' bar is full only now: a restore is done once its database has proved sound.
    window.SetProgress(100);
    window.SetInfo(std::string(RestoreOk));
    // The database has proved restorable only now: the safety copy takes the ".bak" name, so that
    // a damaged database never replaces the last good copy; the name must still lead where the
    // copy was written, through links of the same trusted accounts, to the same file, which
    // nobody holds open now; the copy replaces only that file, or takes a name still free.
    if (safetyCopy) {
        const std::optional<CopyPlace> placeNow =
            SafetyCopyPlace(copyName, databaseOwner, copyRefusal);
        if (!placeNow)
            return Fail(window, CopyFailureText(copyRefusal));
        const std::string changed = FullPath(copyName) + " " + std::string(BakChangedMeanwhile);
        if (*placeNow != *copyPlace)
            return Fail(window, CopyFailureText(changed));
        if (!(copyPlace->replaced ? safetyCopy->RenameOnto(copyPlace->replaced)
                                  : safetyCopy->RenameOntoFreeName())) {
            const int reason = errno; // before FullPath, which may meet errors of its own
            if (reason == ESTALE || reason == EEXIST)
                return Fail(window, CopyFailureText(changed));
            return Fail(window,
                        CopyFailureText(FullPath(copyPlace->path) + ": " + std::strerror(reason)));
        }
    }

    window.SetInfo(std::string(CopyingBack));
    EngineTimeLimit takeBack(callWatch);
    // The move's lock was never given up (KeepTheLock).
    const bool takenBack =
        firebird3 != nullptr ||
        custody.TakeBack([&](int milliseconds) { window.WaitForEvents(milliseconds); },
                         environment.releaseWaitMilliseconds, BackupActivity);
    if (takeBack.Stop())
        return Fail(window, EngineHungText(environment.engineTimeLimitSeconds));
    if (!takenBack)
        return Fail(window, ChangedMeanwhile);
    if (environment.reached)
        environment.reached(RunPoint::BeforeReplace);
    if (!custody.MayReplace())
        return Fail(window, ChangedMeanwhile);
    // The database's name never goes to a file that a process of another account may still
    // write: it would keep its handle on the live database.
    if (const std::optional<OtherWriter> writer = WriterOfAnotherAccount(restoredFile, trusted))
        return Fail(window, RestoredFileHeldText(*writer));
    SwapOutcome swap;
    if (!CopyOffTheWindowThread(window, [&] {
            swap = environment.replaceDatabase(restoredFile, custody.Target());
            return swap.replaced;
        })) {
        const int reason = errno;
        // Another file under the database's name is no failed copy: the database changed, and
        // the restored file (of a database no longer there) goes with the run's folder.
        if (swap.nameChanged)
            return Fail(window, std::string(ChangedMeanwhile) + SetAsideText(swap));
        window.SetInfo(std::string(RestoredFileIs) + restoredFile + "\"");
        cleanup.KeepRunFolder();
        return Fail(window, (swap.notKept.empty() && !swap.noSafeRename
                                 ? CopyBackFailureText(reason, database)
                                 : SwapFailureText(swap)) +
                                SetAsideText(swap));
    }
    {
        const EngineCallWatch::Call letGo(callWatch);
        custody.Release();
    }

    window.SetInfo(firebird3 ? MoveDoneText(copyName) : std::string(Done));
    // The new database is live from the swap on: another user may already have attached it, so
    // its size is read without taking the lock.
    struct stat swapped {};
    const std::string sizeAfter = SizeFigureText(::stat(database.c_str(), &swapped) == 0
                                                     ? static_cast<std::int64_t>(swapped.st_size)
                                                     : FileSizeBytes(database));
    window.SetSizes(window.Sizes() + std::string(SizeAfter) + sizeAfter + std::string(KB));
    if (firebird3) // its children have ended; the run's folder goes now
        RemoveLockFolder(firebird3->lockFolder);
    cleanup.Finish();
    if (AutoStart)
        window.CloseWindow();
    RunOutcome outcome;
    outcome.moved = firebird3 != nullptr;
    return outcome;
}

} // namespace

namespace {

// The embedded engines that the client's Providers name before any server but that do not load.
std::vector<std::string> EmbeddedEnginesNotLoaded(const ClientLibrary& library) {
    return EnginesThatDoNotLoad(library, EmbeddedEnginesFirst(ConfiguredProviders(library)));
}

} // namespace

std::optional<int> EngineTimeLimitSetting(const char* value) {
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    int seconds = 0;
    for (const char* digit = value; *digit != '\0'; ++digit) {
        if (*digit < '0' || *digit > '9' || seconds > MostEngineTimeLimitSeconds / 10)
            return std::nullopt;
        seconds = seconds * 10 + (*digit - '0');
    }
    if (seconds > MostEngineTimeLimitSeconds)
        return std::nullopt;
    return seconds;
}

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
    environment.tryCreate = [](const std::string& path) {
        CreateAndDropDatabase(LoadClientLibrary(), path);
    };
    // The alias every server's configuration gives its own database of accounts.
    environment.serverAccount = [] { return AccountGivenIn(LoadClientLibrary(), "security.db"); };
    environment.execute = [](const std::string& path, int dialect,
                             const std::vector<std::string>& statements) {
        ExecuteStatements(LoadClientLibrary(), path, dialect, statements);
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
    environment.servedByAServer = [] {
        return LocalPathsGoToAServer(ConfiguredProviders(LoadClientLibrary()));
    };
    environment.databaseAlias = [](const std::string& name) -> std::optional<std::string> {
        if (const auto alias = FindDatabaseAlias(LoadClientLibrary(), name))
            return alias->file;
        return std::nullopt;
    };
    environment.enginesNotLoaded = [] { return EmbeddedEnginesNotLoaded(LoadClientLibrary()); };
    environment.loginFile = DebianLoginFile();
    if (const std::optional<int> limit =
            EngineTimeLimitSetting(std::getenv(EngineTimeLimitVariable)))
        environment.engineTimeLimitSeconds = *limit;
    environment.engineHung = [](const std::string& text) {
        // The engine can't be interrupted and holds what it opened: only the process's end lets
        // go of it. The run's own files go first, as on a stop signal.
        RemoveRegisteredTemporaries();
        const std::string line = text + "\n";
        (void)!::write(STDERR_FILENO, line.data(), line.size());
        ::_exit(ExitEngineHung);
    };
    return environment;
}

RunOutcome ArchiwRun(RunWindow& window, TIBBackupService& backup, TIBRestoreService& restore) {
    return ArchiwRun(window, backup, restore, RunEnvironment::System());
}

RunOutcome ArchiwRun(RunWindow& window, TIBBackupService& backup, TIBRestoreService& restore,
                     const RunEnvironment& environment) {
    DbFileName = NamedFile(window.DatabaseFileName(), IsFile);
    std::string database = DbFileName;
    // A name of databases.conf, as Firebird's tools take it: the run works on the file it names,
    // and says which one.
    std::string aliasText;
    if (environment.databaseAlias && !database.empty() && database.find('/') == std::string::npos &&
        !IsFile(database))
        if (const std::optional<std::string> aliased = environment.databaseAlias(database)) {
            aliasText = std::string(AliasNames) + database + std::string(AliasNamesEnd) + *aliased;
            database = *aliased;
        }
    std::optional<DatabaseFile> file =
        IsFile(database) ? DatabaseFile::Resolve(database) : std::nullopt;
    if (!file) {
        const auto failAlias = [&](const std::string& text) {
            return Fail(window, aliasText.empty() ? text : aliasText + ": " + text);
        };
        const std::string outOfReach = OutOfReach(database);
        if (!outOfReach.empty())
            return failAlias(outOfReach);
        std::string text = NotAFileText(database);
        // A run killed while the database's name was moved aside left the file in its folder,
        // whole: the user is told where, and nothing ever removes it.
        if (text == NoFile)
            for (const std::string& aside : DatabasesSetAsideByEndedRuns(
                     environment.temporaryFolder(), FolderOf(FullPath(database))))
                text.append("\r")
                    .append(SetAsideByEndedRun)
                    .append(aside)
                    .append(SetAsideByEndedRunEnd);
        return failAlias(text);
    }
    if (!aliasText.empty())
        window.SetInfo(aliasText + ".");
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
    if (const std::optional<std::string> refusal = SharedTemporaryFolderRefusal(temporaryFolder))
        return Fail(window, *refusal);
    if (window.CopyOptionTicked() && SameFile(SafetyCopyName(database), database))
        return Fail(window, CopyWouldReplaceDatabase);
    // Another run at work on the database holds a name of its own for it: the database is open
    // elsewhere, and that name is not a hard link of the user's.
    if (file->NamedByARunningRun())
        throw OpenError(database, EWOULDBLOCK);
    // A swap that could not be done is known now, before an hour of backup and restore.
    // Through a server, whose account makes the new file, its owner is judged after the first
    // look.
    const bool serverExpected = environment.servedByAServer && environment.servedByAServer();
    // A server checks the login: where ISC_USER and ISC_PASSWORD leave it open, Debian's file of
    // SYSDBA's login gives it, read now for the whole run.
    UseLoginFile(serverExpected ? environment.loginFile : std::string());
    RenewAccountLines(backup);
    RenewAccountLines(restore);
    if (const std::optional<std::string> refusal =
            SwapRefusal(database, temporaryFolder, {serverExpected, std::nullopt}))
        return Fail(window, *refusal);
    // The move, asked for, is judged before any engine attaches; a compaction that Firebird 4
    // can't do on a Firebird 3 file offers it.
    const bool move = window.MoveToNewFormat();
    Firebird3Engine firebird3;
    if (move && serverExpected)
        return Fail(window, MoveThroughServer);
    if (move)
        if (const std::optional<std::string> refusal =
                MoveRefusal(file->OwnPath(), database, firebird3))
            return Fail(window, *refusal);
    const bool moveOffered = !move && MoveOfferedFor(file->OwnPath());

    window.SetActionEnabled(false);
    RunCleanup cleanup(window);
    // A ".bak" that can take no copy (a folder, a link to one, a link an untrusted account made,
    // a file open elsewhere) is refused before the engine attaches and writes the database's
    // header: a refused run changes nothing. Where the name
    // leads is judged again once the database is locked.
    if (window.CopyOptionTicked()) {
        std::string refusal;
        if (!SafetyCopyPlace(SafetyCopyName(database), OwnerOf(file->Path()), refusal)) {
            CopyFileName = SafetyCopyName(database);
            window.SetInfo(std::string(CopyingTo) + CopyFileName);
            return Fail(window, CopyFailureText(refusal));
        }
    }
    // The engine names the file in its errors by the path it was given; the user knows it by the
    // path it had before the run gave it a name of its own.
    const std::string usersPath = file->UsersEnginePath();
    // From here the engine reaches the database only through the run's own name of it.
    file->TakeEngineName();
    if (environment.reached)
        environment.reached(RunPoint::OwnNameMade);
    const std::string enginePath = file->EnginePath();
    struct stat databaseInfo {};
    const std::optional<ino_t> databaseInode = ::stat(file->OwnPath().c_str(), &databaseInfo) == 0
                                                   ? std::optional(databaseInfo.st_ino)
                                                   : std::nullopt;
    try {
        RunOutcome outcome =
            RunOnTheFile(window, backup, restore, environment, std::move(*file), cleanup, database,
                         temporaryFolder, serverExpected, move ? &firebird3 : nullptr);
        outcome.moveOffered = moveOffered && outcome.kind == RunOutcome::Kind::Failed;
        return outcome;
    } catch (Exception& error) {
        if (enginePath != usersPath)
            error.ReplaceInMessage(enginePath, usersPath);
        // The engine went by a name that was gone when it opened it: caught between two renames
        // (where a file system can't exchange two names, a move is two), the database changed.
        if (dynamic_cast<const EIBError*>(&error) != nullptr &&
            NameWasGone(error.Message(), usersPath))
            return Fail(window, ChangedMeanwhile);
        // An engine that can't lock the file it opened says so whoever holds the lock. Where no
        // other program holds one on the database, the lock was the run's own engine's, which
        // the run's name led to a second file, or to the database by a second way, after it had
        // been exchanged for another folder's: the database is not busy, its name changed.
        if (dynamic_cast<const EIBError*>(&error) != nullptr && IsOpenElsewhere(error.Message()) &&
            databaseInode && !LockedByAnotherProcess(*databaseInode))
            return Fail(window, ChangedMeanwhile);
        // The run's folders are made only in the temporary folder: one that could not be made
        // for want of room or an inode is that folder's full disk.
        if (dynamic_cast<const EOSError*>(&error) != nullptr && IsFullDiskMessage(error.Message()))
            return Fail(window, FullTemporaryFolderText(temporaryFolder) + "\r" + error.Message());
        throw;
    }
}

} // namespace tarsel
