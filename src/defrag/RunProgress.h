#pragma once

// One figure for the whole streamed run, from the backup's first page to the restore's last index.
// The work is counted in bytes the process reads (the embedded engine's reads are ours):
// - while the backup runs, the backup's reads of the database and the restore's reads of the
//   pipe, against what they will be once the backup has read the whole database (its own figure);
// - then the index builds: the restore names each table's indexes before the table's data and
//   each index when it builds it, so each build weighs what was read while its table's data came
//   in, and has gone as far as it has read of its table's restored data (the restored file grows
//   by that while the data comes in; a table small enough to stay in the engine's cache counts as
//   built at once).
// IndexReadCost weighs an index build's share against the reads it is measured by, so that the
// figure's pace stays even across the two stages.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarsel {

// Measured on the benchmark's databases of 150 MiB to 1.5 GiB (bench/progress).
inline constexpr double IndexReadCost = 0.3;

struct StreamedRunReading {
    int backupPercent = 0; // the backup's own figure while it runs
    bool backupEnded = false;
    // Bytes read from the jobs' start to now, or to the first index build's start: the restore
    // still reads the pipe's last bytes and writes its last data pages after the backup's end.
    std::int64_t readInBackup = 0;
    std::int64_t indexWorkSeen = 0; // each named index's weight, summed (RestoreReport)
    std::int64_t indexWorkDone = 0; // of that, what the index builds have done
};

// The figure to show: never below the one shown before, and 100 only once the jobs have ended.
int StreamedRunPercent(const StreamedRunReading& reading, int shownBefore);

// Follows the restore's verbose output, fed on the thread that reads it; Work() may be asked from
// another thread.
class RestoreReport {
public:
    // `restoredSize` gives the restored file's size, `bytesRead` the bytes the process has read.
    RestoreReport(std::function<std::int64_t()> restoredSize,
                  std::function<std::int64_t()> bytesRead);
    void Feed(std::string_view output);
    struct Work {
        std::int64_t seen = 0;
        std::int64_t done = 0;
        std::int64_t readAtFirstBuild = -1; // bytesRead when the first build began; -1: none yet
    };
    Work IndexWork() const;

private:
    struct Table {
        std::int64_t startSize = 0; // the restored file's size when its data began
        std::int64_t startRead = 0; // bytesRead then
        std::int64_t bytes = 0;     // its restored data, once it has all come in
        std::int64_t reads = 0;     // what was read meanwhile: each of its indexes' weight
        bool open = false;
        std::vector<std::string> indexes;
    };
    void Line(const std::string& line);
    void CloseTable();
    std::int64_t TableReads(const Table& table) const;

    std::function<std::int64_t()> restoredSize_;
    std::function<std::int64_t()> bytesRead_;
    mutable std::mutex mutex_;
    std::string partial_; // a line not ended yet
    std::vector<Table> tables_;
    std::vector<std::string> pendingIndexes_; // named before their table's data
    std::map<std::string, std::size_t> tableOfIndex_;
    std::int64_t builtWork_ = 0;     // the indexes whose builds have ended
    std::int64_t buildingWork_ = 0;  // the one being built: its weight
    std::int64_t buildingBytes_ = 0; // and its table's restored data
    std::int64_t buildingSince_ = 0; // bytes read when it began
    bool building_ = false;
    std::int64_t readAtFirstBuild_ = -1;
};

} // namespace tarsel
