#pragma once

// The backup streamed straight into the restore: both jobs run at once, the backup writing into a
// named pipe (BackupPipe) and the restore reading "stdin", which the restore's query loop answers
// with what the pipe brings. No backup file lies on disk, the two jobs share the machine's cores,
// and no more than the pipe's buffer and one request of the restore are in flight.
//
// Calling sequence, all on the window thread:
// 1. startBackup attaches the backup component and starts it with the pipe's path as its file;
// 2. startRestore attaches the restore component and starts it with "stdin" as its backup file;
// 3. the jobs run; the window handles its events and shows "Pakowanie pliku...", then, once the
//    backup has ended well, "Pakowanie OK. ", backupEnded, and "Rozpakowywanie pliku..." until
//    the restore has ended (its "OK" is the run's to say, once the restored file has been found
//    sound); one figure for both jobs (RunProgress.h) from the moment the engine is seen at work,
//    a bar without a figure where it can't be (a server's engine). The restore runs with its
//    verbose output, which the figure reads.
// Either job's failure ends the other: a failed restore abandons the pipe (the backup's next
// write fails), a failed backup ends the restore's input. Both components are detached on every
// way out; the error of the job that failed first passes out (a failed backup keeps
// "Pakowanie pliku..." shown, as the file form does). Nothing waits without a bound on the other
// job: every wait for the pipe or for a job's end also watches the other job's end.

#include <cstdint>
#include <functional>

namespace tarsel {

class BackupPipe;
class RunWindow;
class TIBBackupService;
class TIBRestoreService;

struct StreamedJobSteps {
    std::function<void()> startBackup;
    std::function<void()> startRestore;
    std::function<void()> backupEnded; // may be empty
    // May be empty: called on the window thread just before the restore's own error passes out
    // (the restore failed first), so that the caller can tell it from the backup's.
    std::function<void()> restoreFailed;
};

// `awaitBackupElsewhere`, where not empty: the backup runs in another process of the run's own
// (the move to Firebird 4's format, Firebird3Child.h), which steps.startBackup started. Called on
// a thread of its own in place of the backup component's queries, it returns once that process
// has ended and raises its failure. The backup component is then never attached, and the figure
// is not measured (a bar without one). `readElsewhere` then tells what that process has read so
// far, which counts as the backup's work before its first bytes as this process's reading does.
void RunStreamedJobs(RunWindow& window, TIBBackupService& backup, TIBRestoreService& restore,
                     BackupPipe& pipe, const StreamedJobSteps& steps,
                     std::function<void()> awaitBackupElsewhere = {},
                     std::function<std::int64_t()> readElsewhere = {});

} // namespace tarsel
