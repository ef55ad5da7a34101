#pragma once

#include "safety/DatabaseCustody.h"
#include "safety/DatabaseSwap.h"
#include "safety/FileFunctions.h"
#include "safety/Names.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarsel {

class RunWindow;
class TIBBackupService;
class TIBRestoreService;
struct DatabaseFacts;

// The exit code of a process whose engine did not answer (as an automatic run's failure).
inline constexpr int ExitEngineHung = 2;

// The environment variable that sets the engine's time limit (RunEnvironment's
// engineTimeLimitSeconds) for the process: whole seconds, 0 for none.
inline constexpr const char* EngineTimeLimitVariable = "TARSEL_ENGINE_TIME_LIMIT";
inline constexpr int MostEngineTimeLimitSeconds = 7 * 24 * 3600;
// The limit a value of that variable sets: nothing (the default stays) for an unset or empty
// value, one that is not a whole number of seconds, or one above a week.
std::optional<int> EngineTimeLimitSetting(const char* value);

// How a run ended. Errors that are not reported in the labels are raised instead.
struct RunOutcome {
    enum class Kind { Succeeded, Failed };
    Kind kind = Kind::Succeeded;
    std::string failureText; // the text written to BledyLbl when the run failed
    // The run refused a Firebird 3 database that Firebird 4 can't open, and can move it to
    // Firebird 4's format once asked (the window's offer).
    bool moveOffered = false;
    // The run moved the database to Firebird 4's format and kept the original as its safety
    // copy (CopyFileName).
    bool moved = false;
};

// What the run takes from its surroundings. System() gives the real ones; tests replace some.
struct RunEnvironment {
    std::function<TimeOfDay()> clock;                         // local time of day
    std::function<std::string()> temporaryFolder;             // GetTempDir
    std::function<DatabaseFacts(const std::string&)> inspect; // facts of a database file
    DatabaseCustody::WatchFactory openWatch;  // an attachment that reads the engine's counters
    DatabaseCustody::HeaderReader readHeader; // the engine's header report of a locked database
    // WriteSafetyCopy: the safety copy written beside its place, renamed onto it later
    std::function<WrittenCopy(const std::string&, const std::string&)> copyFile;
    // ReplaceDatabase
    std::function<SwapOutcome(const std::string&, const SwapTarget&)> replaceDatabase;
    // The restore's attach lines that keep the owner (RestoreParamsKeepingOwner); empty: none.
    std::function<std::optional<std::vector<std::string>>(const std::string& owner)> restoreAccount;
    std::function<void(const std::string&, bool readOnly, int shutdownMode)>
        setState; // SetDatabaseState
    // ExecuteStatements: statements in a database the run made, in its SQL dialect; may be empty.
    std::function<void(const std::string&, int dialect, const std::vector<std::string>&)> execute;
    // CreateAndDropDatabase: a database made and dropped at once where the restore will make
    // its file; may be empty.
    std::function<void(const std::string&)> tryCreate;
    // The account the server's mappings give the run's login (AccountGivenIn the server's database
    // of accounts); may be empty.
    std::function<std::string()> serverAccount;
    std::function<void(RunPoint)> reached; // may be empty
    // Free bytes in a folder's file system; may be empty, and may answer nothing.
    std::function<std::optional<std::int64_t>(const std::string&)> freeSpace;
    // How long the run waits for its own engine to let go of the database after the jobs.
    int releaseWaitMilliseconds = 5000;
    // How long an engine call that takes moments (the first look, a header report, the watch's
    // attachment and its end, the checks of the restored file, each call of the jobs: attach,
    // start, every query, detach; never a whole job) may take before the engine is taken for hung;
    // 0: no limit. System() takes it from TARSEL_ENGINE_TIME_LIMIT when that is set.
    int engineTimeLimitSeconds = 300;
    // Told (on a thread of its own) when that limit has passed; the system's removes the run's
    // temporary files, writes the text on standard error and ends the process with
    // ExitEngineHung. A stand-in that returns makes the run end with that text once the call
    // returns. May be empty: no limit.
    std::function<void(const std::string& text)> engineHung;
    // The backup streamed into the restore through a pipe, no backup file on disk; false: the
    // backup written into a file that the restore then reads (also where no pipe can be made).
    bool streamJobs = true;
    // Whether the client's configuration sends a local database to a server of this machine,
    // whose account then makes the restored file; may be empty: the embedded engine.
    std::function<bool()> servedByAServer;
    // The file a name is an alias of in the client's databases.conf (FindDatabaseAlias); asked
    // only for a name with no "/" that is no file. May be empty: no aliases.
    std::function<std::optional<std::string>(const std::string& name)> databaseAlias;
    // The embedded engines that the client's Providers name before any server but that do not load
    // (EnginesThatDoNotLoad), asked when a server answered instead; may be empty.
    std::function<std::vector<std::string>()> enginesNotLoaded;
    // The file of SYSDBA's login that a run through a server takes where ISC_USER and ISC_PASSWORD
    // leave the login open (UseLoginFile): System() names Debian's (DebianLoginFile); empty: none.
    std::string loginFile;

    static RunEnvironment System();
};

// The defragmentation run behind the action button. Raises service and file errors after its
// clean-up (button enabled, default cursor, components detached).
RunOutcome ArchiwRun(RunWindow& window, TIBBackupService& backup, TIBRestoreService& restore);
RunOutcome ArchiwRun(RunWindow& window, TIBBackupService& backup, TIBRestoreService& restore,
                     const RunEnvironment& environment);

} // namespace tarsel
