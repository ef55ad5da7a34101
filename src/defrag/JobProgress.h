#pragma once

// How far a backup or restore job has got, as far as it can honestly be seen. The embedded engine
// runs inside our process, so its files are our descriptors and its reads our reads:
// - backup: the bytes the process has read since the job started, against the database's size
//   (the job reads the database's pages once; index and free pages are never read, so this runs
//   short of the whole and the phase's end makes up the rest);
// - restore: the engine's read position on the backup file, against the backup file's size.
// A server works in its own process: no file of the job is ever ours, and no percent is shown.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace tarsel {

class TIBControlService;

// The number after "name:" on a line of a /proc text such as /proc/self/io or an fdinfo file.
std::optional<std::int64_t> ProcField(std::string_view text, std::string_view name);

// Bytes this process has read since it began, the embedded engine's reads included, files and
// pipes alike (/proc/self/io's "rchar"); 0 when it can't be told.
std::int64_t BytesReadByProcess();
// The same of another process of ours (a child the run started).
std::int64_t BytesReadByProcess(pid_t pid);

// The percent to show while a job runs: done against expected, never below what was shown before
// and never 100 before the job has ended. An unknown expectation keeps the last figure.
int RunningPercent(std::int64_t done, std::int64_t expected, int shownBefore);

// "m:ss" below an hour, "h:mm:ss" from then on.
std::string ElapsedText(std::chrono::seconds elapsed);

// Follows one job that ServiceStart has just started.
class JobProgressProbe {
public:
    // `readByUs`, when given, counts bytes that this process read for the job but not from the
    // database (the backup's own bytes, read back from its pipe); a backup's reads leave them out.
    explicit JobProgressProbe(const TIBControlService& service,
                              std::function<std::int64_t()> readByUs = {});
    // Empty while nothing honest can be said: the job works in another process, or its engine has
    // not opened the backup file yet.
    std::optional<int> Percent();

private:
    enum class Measure { None, ProcessReads, BackupReadPosition };
    Measure measure_ = Measure::None;
    std::string backupFile_; // as the kernel names it in /proc/self/fd
    std::int64_t expected_ = 0;
    std::int64_t readAtStart_ = 0;
    std::function<std::int64_t()> readByUs_;
    bool engineSeen_ = false; // the backup file has been seen open in this process
    int shown_ = 0;
};

} // namespace tarsel
