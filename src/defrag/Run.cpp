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
                         std::function<void()> awaitBackupElsewhere = {},
                         std::function<std::int64_t()> readElsewhere = {}) {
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
                    std::move(awaitBackupElsewhere), std::move(readElsewhere));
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
// The embedded engine never asks for the privilege, and a new file in the run's folder goes to it
// unless the client sends local paths to a server first: only then is there a question to ask
// (a file made and dropped costs a quarter of a second, most of a small database's run).
std::optional<std::string> CreatePrivilegeRefusal(const RunEnvironment& environment,
                                                  const std::string& temporaryFolder,
                                                  const std::string& database,
                                                  bool serverExpected) {
    if (!environment.tryCreate || !serverExpected)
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

// What the stages of the run on the file share: the window, the jobs, the surroundings, the run's
// folder and names, and the watch that times the engine's calls.
struct RunContext {
    RunWindow& window;
    TIBBackupService& backup;
    TIBRestoreService& restore;
    const RunEnvironment& environment;
    RunCleanup& cleanup;
    const std::string& database; // the file the user named (an alias's file)
    const std::string& temporaryFolder;
    bool serverExpected; // the client's configuration sends a local database to a server
    EngineCallWatch* callWatch = nullptr; // set once the run on the file starts; none: not timed
    // The move to Firebird 4's format (MoveRun.h), whose Firebird 3 engine runs in the run's
    // children and reads a copy of the locked file; none for a compaction.
    MoveState* move = nullptr;
    // What the first look and the custody read the database with: the run's surroundings, or
    // for a move, Firebird 3's engine and no header report (Firebird 4 can't read the file).
    const RunEnvironment* look = nullptr;
};

// How a stage ended the run; nothing when the run goes on.
using RunEnd = std::optional<RunOutcome>;

RunOutcome EngineHung(const RunContext& run) {
    return Fail(run.window, EngineHungText(run.environment.engineTimeLimitSeconds));
}

bool CallsHung(const RunContext& run) {
    return run.callWatch != nullptr && run.callWatch->Expired();
}

// Each call of the jobs (attach, start, every query, detach) and the custody's letting go of its
// attachment get the same limit as the short calls of the run; the jobs themselves may take hours,
// but no single call of theirs does. The jobs' calls go untimed again on every way out, before
// the watch ends.
class RunCallWatch {
public:
    RunCallWatch(const RunEnvironment& environment, TIBBackupService& backup,
                 TIBRestoreService& restore)
        : componentsUntimed_([&backup, &restore] {
              backup.CallWatch = nullptr;
              restore.CallWatch = nullptr;
          }) {
        if (environment.engineTimeLimitSeconds > 0 && environment.engineHung)
            calls_.emplace(
                std::chrono::seconds(environment.engineTimeLimitSeconds), [&environment] {
                    environment.engineHung(EngineHungText(environment.engineTimeLimitSeconds));
                });
        backup.CallWatch = Watch();
        restore.CallWatch = Watch();
    }
    EngineCallWatch* Watch() { return calls_ ? &*calls_ : nullptr; }

private:
    std::optional<EngineCallWatch> calls_;
    const EndOfScope componentsUntimed_;
};

// What the first look read of the database before the run touched it.
struct FirstLook {
    std::optional<std::string> settingsBefore; // the header's settings and state
    OriginalState original;
};

// The first look, timed as one call: the server's CREATE DATABASE privilege, the header's settings
// and the original's state, and the refusals judged from them.
RunEnd LookAtTheDatabase(const RunContext& run, const DatabaseFile& file, FirstLook& look) {
    EngineTimeLimit firstLook(run.callWatch);
    const std::optional<std::string> createRefusal = CreatePrivilegeRefusal(
        run.environment, run.temporaryFolder, run.database, run.serverExpected);
    if (createRefusal)
        return Fail(run.window, firstLook.Stop()
                                    ? EngineHungText(run.environment.engineTimeLimitSeconds)
                                    : *createRefusal);
    look.settingsBefore = HeaderSettings(*run.look, file.EnginePath());
    look.original = ReadOriginal(*run.look, file, look.settingsBefore, run.serverExpected);
    if (firstLook.Stop())
        return EngineHung(run);
    if (!look.original.refusal.empty())
        return Fail(run.window, look.original.refusal);
    return std::nullopt;
}

// Whom the run trusts and where its files go.
struct RunPlace {
    std::vector<uid_t> trusted; // the accounts a process taken for the server may run as
    std::optional<ServerAccount> server;
    RunFolderPlace place;
};

// The server's account and the run's folder's place, judged from the first look.
RunEnd CheckThePlace(const RunContext& run, const DatabaseFile& file, const DatabaseFacts& facts,
                     RunPlace& where) {
    // A server on this machine writes the run's files as its own account (see ServerAccount),
    // and the restored file that takes the database's place is that account's: only a process
    // of an account trusted anyway is taken for the server. The server opens the database in its
    // folder, and the run's folder goes there when the way allows it (see RunFolderPlace); the
    // temporary folder must let the server's account in otherwise.
    struct stat databaseInfo {};
    where.trusted = ExpectedServerAccounts(
        ::stat(file.OwnPath().c_str(), &databaseInfo) == 0 ? databaseInfo.st_uid : 0);
    const std::string databasePath = file.UsersEnginePath();
    if (const std::optional<std::string> refusal =
            ServingAccount(facts.throughServer, facts.serverPid, FolderOf(databasePath),
                           where.trusted, where.server))
        return Fail(run.window, *refusal);
    where.place = PlaceOfRunFolder(run.temporaryFolder, databasePath, where.server);
    const RunFolderPlace& place = where.place;
    const std::optional<ServerAccount>& server = where.server;
    if (place.besideDatabase && !PathsFitTheEngine(databasePath, place.parent,
                                                   std::string(BesideRunFolderPrefix) + "XXXXXX/"))
        return Fail(run.window, PathTooLong);
    if (server && MustLetIn(*server) && !place.besideDatabase)
        if (const std::optional<std::string> closed = FolderClosedTo(*server, place.parent))
            return Fail(run.window, ServerCannotPassText(*server, *closed));
    if (run.serverExpected || server)
        if (const std::optional<std::string> refusal =
                SwapRefusal(run.database, place.parent, {false, server, true}))
            return Fail(run.window, *refusal);
    return std::nullopt;
}

// The database's custody, from its taking to the run's end. The custody's end detaches its
// attachment (a detach is what hangs in Classic mode): timed, on every way out, by a call that
// starts just before the custody goes and ends after it.
struct HeldCustody {
    explicit HeldCustody(EngineCallWatch* callWatch)
        : timeTheCustodysEnd([this, callWatch] { custodysEnd.emplace(callWatch); }) {}
    std::optional<EngineCallWatch::Call> custodysEnd;
    std::optional<DatabaseCustody> taken;
    const EndOfScope timeTheCustodysEnd;
};

// Takes the database into custody, and checks that the first look read the file now locked.
RunEnd TakeCustody(const RunContext& run, DatabaseFile&& file, const FirstLook& look,
                   HeldCustody& held) {
    // Locked from here, so that the safety copy cannot be torn by a writer and a database open
    // elsewhere ends the run before anything is copied; see DatabaseCustody for the rest.
    EngineTimeLimit headerRead(run.callWatch);
    const DatabaseFacts& facts = look.original.facts;
    try {
        held.taken.emplace(std::move(file), run.look->openWatch, run.look->readHeader,
                           run.environment.reached);
    } catch (const EFOpenError& error) {
        // The file was free when the first look began; a server that checks passwords in the
        // database itself opened it for that look's login and keeps it.
        if (facts.throughServer && facts.holdsAccounts && IsOpenElsewhere(error.Message()))
            return Fail(run.window, OwnAccountsThroughServerText());
        throw;
    }
    const DatabaseCustody& custody = *held.taken;
    if (headerRead.Stop())
        return EngineHung(run);
    // The restored file takes the state the first look found, which the lock must find still.
    // The first look went by the run's own name, which an account that may write into the
    // database's folder can exchange for a folder of its own: what it read counts only when the
    // engine opened the locked file.
    if (!custody.Named() || facts.fileId != EngineFileId(custody.Target().expected) ||
        (look.settingsBefore && *look.settingsBefore != custody.SettingsAtStart()))
        return Fail(run.window, ChangedMeanwhile);
    // The move's engine reads a copy: the first lock is held to the swap.
    if (run.move && !held.taken->KeepTheLock())
        return Fail(run.window, ChangedMeanwhile);
    return std::nullopt;
}

// The safety copy: where the ".bak" name leads, and the copy written for it under a temporary
// name.
struct SafetyCopy {
    std::string name;
    uid_t databaseOwner = 0;
    std::string refusal;
    std::optional<CopyPlace> place;
    // The copy keeps its temporary name until the restore has rebuilt the database from it: a
    // damaged database must never replace the last good copy.
    std::optional<BesideCopy> written;
};

// Where the ".bak" name leads, judged once the database is locked: a copy written there, and what
// a killed run left beside it.
SafetyCopy WhereTheCopyGoes(const RunContext& run, const DatabaseCustody& custody) {
    SafetyCopy copy;
    copy.name = SafetyCopyName(run.database);
    copy.databaseOwner = OwnerOf(custody.Lock().Path());
    copy.place = SafetyCopyPlace(copy.name, copy.databaseOwner, copy.refusal);
    return copy;
}

// What ended runs left goes (beside the database, beside the ".bak" name's place, in the temporary
// folder), and the run's files must find room.
RunEnd ClearTheWay(const RunContext& run, const DatabaseCustody& custody,
                   const RunFolderPlace& place, const SafetyCopy& copy) {
    RemoveWhatEndedRunsLeft(custody, run.database, copy.place ? copy.place->path : copy.name,
                            run.temporaryFolder);
    if (const auto shortage = TemporarySpaceShortage(
            place.parent, run.database, run.environment.freeSpace, place.besideDatabase))
        return Fail(run.window, *shortage);
    if (run.move && run.environment.freeSpace)
        if (const auto shortage = MoveSpaceShortage(
                place.parent, run.environment.freeSpace(place.parent), custody.Lock().Size()))
            return Fail(run.window, *shortage);
    return std::nullopt;
}

// The safety copy, read from the locked file, when the user asked for one.
RunEnd WriteTheSafetyCopy(const RunContext& run, const DatabaseCustody& custody, SafetyCopy& copy) {
    // The move can't be undone: its original always stays as the safety copy.
    if (!run.window.CopyOptionTicked() && !run.move)
        return std::nullopt;
    CopyFileName = copy.name;
    run.window.SetInfo(std::string(CopyingTo) + CopyFileName);
    if (!copy.place)
        return Fail(run.window, CopyFailureText(copy.refusal));
    const std::string lockedFile = custody.Lock().Path();
    std::string failure;
    if (!CopyOffTheWindowThread(run.window, [&] {
            WrittenCopy written = run.environment.copyFile(lockedFile, copy.place->path);
            copy.written = std::move(written.copy);
            failure = std::move(written.failure);
            return copy.written.has_value();
        }))
        return Fail(run.window, CopyFailureText(failure));
    return std::nullopt;
}

// The run's folder and the names of its files in it (the backup's in BackupFileName); the
// restored file's name.
std::string MakeTheRunFolder(const RunContext& run, const RunFolderPlace& place) {
    // A fresh folder of our own, so that nobody can plant or redirect a file under our names: in
    // the temporary folder, or beside the database when a server writes there (RunFolderPlace).
    // (A move made its folder before its first look, see PrepareTheMove.)
    if (!run.move)
        run.cleanup.MakeRunFolder(place);
    BackupFileName = TemporaryName(run.cleanup.RunFolderPath(), run.database,
                                   TimeStamp(run.environment.clock()), ".fbk");
    std::string restoredFile = TemporaryName(run.cleanup.RunFolderPath(), run.database,
                                             TimeStamp(run.environment.clock()), ".fb");
    if (run.move)
        run.move->engineCopy = TemporaryName(run.cleanup.RunFolderPath(), "ods12",
                                             TimeStamp(run.environment.clock()), ".fb");
    run.cleanup.RemoveOnEveryEnd(
        {BackupFileName, restoredFile, run.move ? run.move->engineCopy : std::string()});
    return restoredFile;
}

// The move's first steps, before its first look: the run's folder (in the temporary folder: no
// server takes part) with the lock folder of Firebird 3's engine in it, which the children use
// from the first look on.
void PrepareTheMove(const RunContext& run) {
    run.cleanup.MakeRunFolder({run.temporaryFolder, false});
    run.move->engine.lockFolder = run.cleanup.RunFolderPath() + Firebird3LockFolder;
    if (::mkdir(run.move->engine.lockFolder.c_str(), 0700) != 0) {
        const int error = errno;
        throw EOSError("Cannot create a folder \"" + run.move->engine.lockFolder + "\". " +
                       std::strerror(error));
    }
}

// What Firebird 3's engine reads: the locked file's copy, the same database as the first look
// found (nobody changed it between that look and the lock).
RunEnd CopyForTheOtherEngine(const RunContext& run, const DatabaseCustody& custody,
                             const DatabaseFacts& facts) {
    CopyForFirebird3(custody.Lock().Path(), run.move->engineCopy);
    EngineTimeLimit copyLook(run.callWatch);
    const bool same =
        SameDatabase(facts, LookWithFirebird3(run.move->engine, run.move->engineCopy));
    if (copyLook.Stop())
        return EngineHung(run);
    if (!same)
        return Fail(run.window, ChangedMeanwhile);
    return std::nullopt;
}

// The custody lets the engine in for the backup, which must find the database alone.
void LetTheBackupIn(const RunContext& run, DatabaseCustody& custody, const DatabaseFacts& facts) {
    EngineTimeLimit watch(run.callWatch);
    const bool alone = custody.LetTheEngineIn(facts.shutdownMode == SingleUserShutdown);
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
    if (facts.shutdownMode == SingleUserShutdown || facts.readOnly) {
        const EngineCallWatch::Call letGo(run.callWatch);
        custody.LetGoOfTheWatch();
    }
    if (run.environment.reached)
        run.environment.reached(RunPoint::WatchAttached);
}

// Where the backup comes from: this process's engine, through its service manager, reads the
// database by the run's own name of it and writes the backup into `backupFile` (the pipe or the
// file the restore reads). A backup made by another engine in a process of its own would start
// here instead, once the custody has let the engine in.
void StartTheBackupJob(TIBBackupService& backup, const std::string& enginePath,
                       const std::string& backupFile) {
    backup.DatabaseName = enginePath;
    backup.Attach();
    backup.BackupFile = {backupFile};
    backup.ServiceStart();
}

// The backup written into a file in the run's folder, which the restore then reads.
// `awaitBackupElsewhere`: the backup runs in another process (a move's child), awaited there.
template <class StartBackup, class StartRestore, class RestoreFailed>
RunEnd RunBothJobsThroughAFile(const RunContext& run, const DatabaseCustody& custody,
                               const std::string& restoredFile, StartBackup startBackup,
                               StartRestore startRestore, RestoreFailed restoreFailed,
                               const std::function<void()>& awaitBackupElsewhere) {
    if (awaitBackupElsewhere) {
        run.window.SetInfo(std::string(BackingUp));
        startBackup(BackupFileName);
        awaitBackupElsewhere();
        run.window.SetInfo(std::string(BackupOk));
    } else {
        RunJob(run.window, run.backup, BackingUp, BackupOk, [&] { startBackup(BackupFileName); });
    }
    if (run.environment.reached)
        run.environment.reached(RunPoint::BackupEnded);
    if (!IsFile(BackupFileName))
        return Fail(run.window, BackupFailed);

    // Nothing reads the original's cached pages again: dropped while the restore runs,
    // they are not freed on the swap's path when the replaced file's last handle closes.
    const FileHandle originalFile(::open(custody.OwnPath().c_str(), O_RDONLY | O_CLOEXEC));
    std::jthread originalPagesDropped = DropCachedPagesMeanwhile(originalFile.get());
    EarlyWriteback writeback(restoredFile);
    run.restore.Verbose = false;
    try {
        RunJob(run.window, run.restore, Restoring, {}, [&] { startRestore(BackupFileName); });
    } catch (const EIBInterBaseError&) {
        restoreFailed();
        throw;
    }
    return std::nullopt;
}

// A job's engine error as the run's end; nothing for an error that passes out as it is.
// `restoreFailed`: the restore had started when the error came.
RunEnd JobsFailure(const RunContext& run, const EIBError& error, const OriginalState& original,
                   const RunFolderPlace& place, bool restoreFailed) {
    if (CallsHung(run))
        return EngineHung(run);
    if (error.IBErrorCode() == kRecordInLimbo)
        return Fail(run.window, LimboText(run.database, error.Message()));
    if (IsCreatePrivilegeRefused(error)) {
        const std::string account = RestoreAccount(original);
        return Fail(run.window, NoCreateDatabasePrivilegeText(account, account, error.Message(),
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
            return Fail(run.window, FullTemporaryFolderText(place.parent) + "\r" + error.Message());
        return std::nullopt;
    }
    const std::optional<std::string> cause = PlainCause(error.Message(), place.parent);
    return Fail(run.window,
                cause ? std::string(RestoreFailed) + "\r" + *cause + "\r" + error.Message()
                      : RestoreFailureText(run.restore.OutputSoFar(), error.Message()));
}

// The backup and the restore, streamed through a pipe or through a file, until the restore has
// ended with its file.
RunEnd BackUpAndRestore(const RunContext& run, DatabaseCustody& custody,
                        const OriginalState& original, const RunPlace& where,
                        const std::string& restoredFile) {
    // A move's backup: Firebird 3's engine in a child of the run's reads the copy of the locked
    // file (CopyForTheOtherEngine); the custody keeps its lock throughout.
    std::unique_ptr<Firebird3Backup> childBackup;
    std::function<void()> awaitChild;
    std::function<std::int64_t()> childReading;
    if (run.move) {
        awaitChild = [&childBackup] { childBackup->AwaitEnd(); };
        childReading = [&childBackup] { return childBackup ? childBackup->BytesRead() : 0; };
    }
    const auto startBackup = [&](const std::string& backupFile) {
        if (run.move) {
            childBackup = std::make_unique<Firebird3Backup>(run.move->engine, run.move->engineCopy,
                                                            backupFile);
            return;
        }
        LetTheBackupIn(run, custody, original.facts);
        StartTheBackupJob(run.backup, custody.EnginePath(), backupFile);
    };
    // Set once the restore job has been started; the restore's own failure is told from the
    // backup's by `restoreFailed`.
    bool restoreStarted = false;
    bool restoreFailed = false;
    const auto startRestore = [&](const std::string& backupFile) {
        run.restore.DatabaseName = {restoredFile};
        run.restore.BackupFile = {backupFile};
        PrepareRestore(run.restore, original);
        run.restore.Attach();
        run.restore.ServiceStart();
        restoreStarted = true;
    };
    const auto failedRestore = [&] { restoreFailed = restoreStarted; };
    try {
        const std::unique_ptr<BackupPipe> pipe = OpenBackupPipe(run.environment, BackupFileName);
        if (where.server && MustLetIn(*where.server)) {
            const std::string refusal =
                LetServerIn(*where.server, run.cleanup.RunFolderPath(), pipe ? pipe->Path() : "");
            if (!refusal.empty())
                return Fail(run.window, refusal);
        }
        if (pipe) {
            RunBothJobsStreamed(run.window, run.backup, run.restore, *pipe, custody.OwnPath(),
                                restoredFile, run.environment, startBackup, startRestore,
                                failedRestore, awaitChild, childReading);
        } else if (RunEnd end = RunBothJobsThroughAFile(run, custody, restoredFile, startBackup,
                                                        startRestore, failedRestore, awaitChild)) {
            return end;
        }
    } catch (const SomeoneElseWriting&) {
        return Fail(run.window, ChangedMeanwhile);
    } catch (const EngineDidNotAnswer&) {
        return EngineHung(run);
    } catch (const EIBError& error) {
        if (RunEnd end = JobsFailure(run, error, original, where.place, restoreFailed))
            return end;
        throw;
    }
    if (CallsHung(run))
        return EngineHung(run);
    if (run.environment.reached)
        run.environment.reached(RunPoint::RestoreEnded);
    if (!IsFile(restoredFile))
        return Fail(run.window, RestoreFailureText(run.restore.OutputSoFar()));
    return std::nullopt;
}

// The restored file given what the restore drops and the original's state, and judged sound, all
// timed as one call.
RunEnd CheckTheRestoredFile(const RunContext& run, const std::string& restoredFile,
                            const DatabaseFacts& facts) {
    EngineTimeLimit restoredCheck(run.callWatch);
    const auto notKept = KeepWhatTheRestoreDrops(run.environment, restoredFile, facts);
    const bool sound =
        !notKept && GiveOriginalsState(run.environment, restoredFile, facts) &&
        RestoredDatabaseIsSound(run.environment, restoredFile, facts, run.move != nullptr);
    if (restoredCheck.Stop())
        return EngineHung(run);
    if (notKept)
        return Fail(run.window, NotKeptAfterRestoreText(*notKept));
    // A restore that ended without an error has not necessarily left a sound database.
    if (!sound)
        return Fail(run.window, RestoreFailureText(run.restore.OutputSoFar()));
    // The jobs' bar is full only now: a restore is done once its database has proved sound.
    run.window.SetProgress(100);
    run.window.SetInfo(std::string(RestoreOk));
    return std::nullopt;
}

// The database has proved restorable only now: the safety copy takes the ".bak" name, so that
// a damaged database never replaces the last good copy; the name must still lead where the
// copy was written, through links of the same trusted accounts, to the same file, which
// nobody holds open now; the copy replaces only that file, or takes a name still free.
RunEnd GiveTheCopyItsName(const RunContext& run, SafetyCopy& copy) {
    if (!copy.written)
        return std::nullopt;
    const std::optional<CopyPlace> placeNow =
        SafetyCopyPlace(copy.name, copy.databaseOwner, copy.refusal);
    if (!placeNow)
        return Fail(run.window, CopyFailureText(copy.refusal));
    const std::string changed = FullPath(copy.name) + " " + std::string(BakChangedMeanwhile);
    if (*placeNow != *copy.place)
        return Fail(run.window, CopyFailureText(changed));
    if (!(copy.place->replaced ? copy.written->RenameOnto(copy.place->replaced)
                               : copy.written->RenameOntoFreeName())) {
        const int reason = errno; // before FullPath, which may meet errors of its own
        if (reason == ESTALE || reason == EEXIST)
            return Fail(run.window, CopyFailureText(changed));
        return Fail(run.window,
                    CopyFailureText(FullPath(copy.place->path) + ": " + std::strerror(reason)));
    }
    return std::nullopt;
}

// The custody takes the database back from the engine, and the restored file takes its place.
RunEnd SwapInTheRestoredFile(const RunContext& run, DatabaseCustody& custody,
                             const std::string& restoredFile, const std::vector<uid_t>& trusted) {
    run.window.SetInfo(std::string(CopyingBack));
    EngineTimeLimit takeBack(run.callWatch);
    // A move's lock was never given up (KeepTheLock).
    const bool takenBack =
        run.move != nullptr ||
        custody.TakeBack([&](int milliseconds) { run.window.WaitForEvents(milliseconds); },
                         run.environment.releaseWaitMilliseconds, BackupActivity);
    if (takeBack.Stop())
        return EngineHung(run);
    if (!takenBack)
        return Fail(run.window, ChangedMeanwhile);
    if (run.environment.reached)
        run.environment.reached(RunPoint::BeforeReplace);
    if (!custody.MayReplace())
        return Fail(run.window, ChangedMeanwhile);
    // The database's name never goes to a file that a process of another account may still
    // write: it would keep its handle on the live database.
    if (const std::optional<OtherWriter> writer = WriterOfAnotherAccount(restoredFile, trusted))
        return Fail(run.window, RestoredFileHeldText(*writer));
    SwapOutcome swap;
    if (!CopyOffTheWindowThread(run.window, [&] {
            swap = run.environment.replaceDatabase(restoredFile, custody.Target());
            return swap.replaced;
        })) {
        const int reason = errno;
        // Another file under the database's name is no failed copy: the database changed, and
        // the restored file (of a database no longer there) goes with the run's folder.
        if (swap.nameChanged)
            return Fail(run.window, std::string(ChangedMeanwhile) + SetAsideText(swap));
        run.window.SetInfo(std::string(RestoredFileIs) + restoredFile + "\"");
        run.cleanup.KeepRunFolder();
        return Fail(run.window, (swap.notKept.empty() && !swap.noSafeRename
                                     ? CopyBackFailureText(reason, run.database)
                                     : SwapFailureText(swap)) +
                                    SetAsideText(swap));
    }
    {
        const EngineCallWatch::Call letGo(run.callWatch);
        custody.Release();
    }
    return std::nullopt;
}

// The run's last words: the sizes before and after, the run's folder gone.
RunOutcome ReportTheRun(const RunContext& run) {
    // A move's closing note says what Firebird 4 changed by itself.
    run.window.SetInfo(run.move ? MoveDoneText(CopyFileName) : std::string(Done));
    // The new database is live from the swap on: another user may already have attached it, so
    // its size is read without taking the lock.
    struct stat swapped {};
    const std::string sizeAfter = SizeFigureText(::stat(run.database.c_str(), &swapped) == 0
                                                     ? static_cast<std::int64_t>(swapped.st_size)
                                                     : FileSizeBytes(run.database));
    run.window.SetSizes(run.window.Sizes() + std::string(SizeAfter) + sizeAfter + std::string(KB));
    if (run.move) // its children have ended: their locks go, and the run's folder with them
        RemoveLockFolder(run.move->engine.lockFolder);
    run.cleanup.Finish();
    if (AutoStart)
        run.window.CloseWindow();
    RunOutcome outcome;
    outcome.moved = run.move != nullptr;
    return outcome;
}

// The run from its first look at the database to the swap, the engine given the run's own name of
// the file. Each stage either lets the run go on or ends it with its text.
RunOutcome RunOnTheFile(RunContext run, DatabaseFile file) {
    RunCallWatch calls(run.environment, run.backup, run.restore);
    run.callWatch = calls.Watch();
    // A move: Firebird 3's engine looks at the database; its locks go on every way out, after
    // its children have ended.
    RunEnvironment moveLook = run.environment;
    run.look = &run.environment;
    const EndOfScope locksGone([&run] {
        if (run.move && !run.move->engine.lockFolder.empty())
            RemoveLockFolder(run.move->engine.lockFolder);
    });
    if (run.move) {
        PrepareTheMove(run);
        moveLook.inspect = [engine = run.move->engine](const std::string& path) {
            return LookWithFirebird3(engine, path);
        };
        moveLook.readHeader = nullptr;
        moveLook.openWatch = nullptr;
        run.look = &moveLook;
    }

    FirstLook look;
    if (RunEnd end = LookAtTheDatabase(run, file, look))
        return *end;
    RunPlace where;
    if (RunEnd end = CheckThePlace(run, file, look.original.facts, where))
        return *end;
    HeldCustody held(run.callWatch);
    if (RunEnd end = TakeCustody(run, std::move(file), look, held))
        return *end;
    DatabaseCustody& custody = *held.taken;
    SafetyCopy copy = WhereTheCopyGoes(run, custody);
    if (RunEnd end = ClearTheWay(run, custody, where.place, copy))
        return *end;
    if (RunEnd end = WriteTheSafetyCopy(run, custody, copy))
        return *end;
    const std::string restoredFile = MakeTheRunFolder(run, where.place);
    run.window.SetSizes(std::string(SizeBefore) + SizeFigureText(custody.Lock().Size()) +
                        std::string(KB));
    if (run.move)
        if (RunEnd end = CopyForTheOtherEngine(run, custody, look.original.facts))
            return *end;
    if (RunEnd end = BackUpAndRestore(run, custody, look.original, where, restoredFile))
        return *end;
    // The restore has ended with its file, which nothing has judged yet: a stage that builds the
    // restored file's indexes goes here, before the checks (which compare its active indexes
    // with the original's).
    if (RunEnd end = CheckTheRestoredFile(run, restoredFile, look.original.facts))
        return *end;
    if (RunEnd end = GiveTheCopyItsName(run, copy))
        return *end;
    if (RunEnd end = SwapInTheRestoredFile(run, custody, restoredFile, where.trusted))
        return *end;
    return ReportTheRun(run);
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
    const bool moving = window.MoveToNewFormat();
    MoveState move;
    if (moving && serverExpected)
        return Fail(window, MoveThroughServer);
    if (moving)
        if (const std::optional<std::string> refusal =
                MoveRefusal(file->OwnPath(), database, move.engine))
            return Fail(window, *refusal);
    const bool moveOffered = !moving && MoveOfferedFor(file->OwnPath());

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
    // Known before the engine is given the file: the run's own name leads to it.
    const bool inodeKnown = ::stat(file->OwnPath().c_str(), &databaseInfo) == 0;
    const ino_t databaseInode = inodeKnown ? databaseInfo.st_ino : 0;
    try {
        RunOutcome outcome =
            RunOnTheFile({window, backup, restore, environment, cleanup, database, temporaryFolder,
                          serverExpected, nullptr, moving ? &move : nullptr},
                         std::move(*file));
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
            inodeKnown && !LockedByAnotherProcess(databaseInode))
            return Fail(window, ChangedMeanwhile);
        // The run's folders are made only in the temporary folder: one that could not be made
        // for want of room or an inode is that folder's full disk.
        if (dynamic_cast<const EOSError*>(&error) != nullptr && IsFullDiskMessage(error.Message()))
            return Fail(window, FullTemporaryFolderText(temporaryFolder) + "\r" + error.Message());
        throw;
    }
}

} // namespace tarsel
