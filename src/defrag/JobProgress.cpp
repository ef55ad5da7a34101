/*
 * Measures job progress from Linux /proc data: ProcField reads the "name: number" lines of io and
 * fdinfo files, and BytesReadByProcess and OwnPositionIn build on it. JobProgressProbe picks its
 * measure once, when constructed: process reads against the database's size for a backup, or the
 * read position on the backup file against that file's size for a restore. Percent turns each
 * sample into a figure through RunningPercent, which never lets it fall.
 */
#include "JobProgress.h"

#include "services/ServiceComponents.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tarsel {

namespace {

// An unreadable file yields an empty string, which ProcField reports as no value.
std::string ReadProcFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A size of 0 for a file that can't be stat'ed makes RunningPercent keep its last figure.
std::int64_t SizeOf(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<std::int64_t>(info.st_size) : 0;
}

// The path the kernel shows for an open file: absolute, with its links resolved.
std::string KernelName(const std::string& path) {
    std::error_code ignored;
    // On failure the result is empty, and the path is then used unchanged.
    const auto resolved = std::filesystem::weakly_canonical(path, ignored);
    return resolved.empty() ? path : resolved.string();
}

// The file position of a descriptor of this process that has the file open (for writing, when
// `writers` is set); empty when none has.
std::optional<std::int64_t> OwnPositionIn(const std::string& kernelName, bool writers) {
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr)
        return std::nullopt;
    std::optional<std::int64_t> position;
    char target[4096];
    while (const dirent* entry = ::readdir(folder)) {
        const std::string fd = entry->d_name;
        const ssize_t length =
            ::readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target - 1);
        if (length <= 0 ||
            kernelName.compare(0, std::string::npos, target, static_cast<std::size_t>(length)) != 0)
            continue;
        const std::string info = ReadProcFile("/proc/self/fdinfo/" + fd);
        // "flags:" is octal: the access mode is its lowest digit (1 write-only, 2 read-write).
        const auto flags = ProcField(info, "flags");
        // Decimal parsing of the octal text keeps its digits: flags 0100002 read as 100002, and
        // 100002 % 10 & 3 is 2 (read-write), so it is kept, while a read-only mode 0 is skipped.
        if (writers && (!flags || (*flags % 10 & 3) == 0))
            continue;
        const auto here = ProcField(info, "pos");
        if (here)
            position = std::max(position.value_or(0), *here);
    }
    ::closedir(folder);
    return position;
}

} // namespace

std::int64_t BytesReadByProcess() {
    return ProcField(ReadProcFile("/proc/self/io"), "rchar").value_or(0);
}

std::int64_t BytesReadByProcess(pid_t pid) {
    return ProcField(ReadProcFile("/proc/" + std::to_string(pid) + "/io"), "rchar").value_or(0);
}

std::optional<std::int64_t> ProcField(std::string_view text, std::string_view name) {
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        // The name must be followed directly by a colon, so "rchar" does not match a line starting
        // "rchars:".
        if (line.size() <= name.size() || line.substr(0, name.size()) != name ||
            line[name.size()] != ':')
            continue;
        std::string_view value = line.substr(name.size() + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        std::int64_t number = 0;
        const auto [stop, error] =
            std::from_chars(value.data(), value.data() + value.size(), number);
        // Only the first matching line counts: if its value isn't a number, no later line is
        // tried.
        if (error != std::errc() || stop == value.data())
            return std::nullopt;
        return number;
    }
    return std::nullopt;
}

int RunningPercent(std::int64_t done, std::int64_t expected, int shownBefore) {
    if (expected <= 0 || done <= 0)
        return shownBefore;
    // Wide arithmetic: done * 100 must not overflow for the largest files.
    const auto percent = static_cast<__int128>(done) * 100 / expected;
    // With done 50 and expected 200 the figure is 25; anything above 99 stays at 99.
    return std::max(shownBefore, static_cast<int>(std::min<__int128>(percent, 99)));
}

std::string ElapsedText(std::chrono::seconds elapsed) {
    // A negative duration shows as 0:00; 59 seconds gives "0:59", and 3725 gives "1:02:05".
    const long long total = std::max<long long>(0, elapsed.count());
    char text[32];
    if (total < 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60,
                      total % 60);
    return text;
}

JobProgressProbe::JobProgressProbe(const TIBControlService& service,
                                   std::function<std::int64_t()> readByUs)
    : readByUs_(std::move(readByUs)) {
    // Any other service, or one without a backup file, leaves the measure at None, so Percent
    // stays empty.
    if (const auto* backup = dynamic_cast<const TIBBackupService*>(&service)) {
        if (backup->BackupFile.empty())
            return;
        measure_ = Measure::ProcessReads;
        backupFile_ = KernelName(backup->BackupFile.front());
        expected_ = SizeOf(backup->DatabaseName);
        // This baseline counts out the reads made before the job started.
        readAtStart_ = BytesReadByProcess();
    } else if (const auto* restore = dynamic_cast<const TIBRestoreService*>(&service)) {
        if (restore->BackupFile.empty())
            return;
        measure_ = Measure::BackupReadPosition;
        backupFile_ = KernelName(restore->BackupFile.front());
        expected_ = SizeOf(restore->BackupFile.front());
    }
}

std::optional<int> JobProgressProbe::Percent() {
    if (measure_ == Measure::None)
        return std::nullopt;
    // The backup's engine writes the backup file; the run itself may read it (a pipe).
    const std::optional<std::int64_t> position =
        OwnPositionIn(backupFile_, measure_ == Measure::ProcessReads);
    // Nothing is shown until the backup file is first seen open; after that, samples go on even
    // once it has been closed.
    if (!position && !engineSeen_)
        return std::nullopt;
    engineSeen_ = true;
    // readByUs_ subtracts the bytes read for the job from sources other than the database; a
    // restore whose descriptor has closed gives 0, which keeps the last figure.
    const std::int64_t done =
        measure_ == Measure::ProcessReads
            ? BytesReadByProcess() - readAtStart_ - (readByUs_ ? readByUs_() : 0)
            : position.value_or(0);
    shown_ = RunningPercent(done, expected_, shown_);
    return shown_;
}

} // namespace tarsel
