#pragma once

#include "Names.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tarsel {

class RunWindow;
class TIBBackupService;
class TIBRestoreService;
struct DatabaseFacts;

// How a run ended. Errors that are not reported in the labels are raised instead.
struct RunOutcome {
    enum class Kind { Succeeded, Failed };
    Kind kind = Kind::Succeeded;
    std::string failureText; // the text written to BledyLbl when the run failed
};

// Moments of a run at which a test may act (for example change the database from another process).
enum class RunPoint {
    BackupEnded,   // the backup job has ended and the database's state has been taken
    RestoreEnded,  // the restore job has ended; the run holds the database's lock
    BeforeReplace, // just before the final comparison and the swap, under the lock
};

// What the run takes from its surroundings. System() gives the real ones; tests replace some.
struct RunEnvironment {
    std::function<TimeOfDay()> clock;                         // local time of day
    std::function<std::string()> temporaryFolder;             // GetTempDir
    std::function<DatabaseFacts(const std::string&)> inspect; // facts of a database file
    std::function<bool(const std::string&, const std::string&)> copyFile;        // CopyDbFile
    std::function<bool(const std::string&, const std::string&)> replaceDatabase; // ReplaceDatabase
    std::function<void(RunPoint)> reached;                                       // may be empty
    // Free bytes in a folder's file system; may be empty, and may answer nothing.
    std::function<std::optional<std::int64_t>(const std::string&)> freeSpace;
    // How long the run waits for its own engine to let go of the database after the backup.
    int releaseWaitMilliseconds = 5000;

    static RunEnvironment System();
};

// The defragmentation run behind the action button. Raises service and file errors after its
// clean-up (button enabled, default cursor, components detached).
RunOutcome ArchiwRun(RunWindow& window, TIBBackupService& backup, TIBRestoreService& restore);
RunOutcome ArchiwRun(RunWindow& window, TIBBackupService& backup, TIBRestoreService& restore,
                     const RunEnvironment& environment);

} // namespace tarsel
