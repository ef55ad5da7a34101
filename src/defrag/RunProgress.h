#pragma once

// One figure for the whole streamed run, from the backup's first page to the restore's last index.
// The figure follows the run's own time, in two stages:
// - while the backup runs, the restore loads the data it streams; the backup's own figure (the
//   database's pages it has read) tells how much of this stage has passed;
// - after the backup's end, the restore loads its last data and builds the indexes, one after the
//   other. The restore names each table's indexes before the table's data and counts its rows as
//   they come in, so each build is expected to last IndexBuildCost of the time its table's data
//   took; the first stage's time scaled so is this stage's. The builds the restore reports ended
//   correct that expectation as the stage goes on.
// The restore's output comes late by up to a second while it builds (nothing asks for input
// then), so its reports only correct the time, never drive the figure. The stage's time counts
// in full up to near its expected end; beyond, the figure creeps on towards it, so that it never
// stands still while the engine works.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarsel {

// An index build's time against the time its table's data took to come in during the backup, for
// a table of `records` rows: a build sorts its keys, which costs more per row the more rows there
// are, and more still once the sort no longer fits the engine's memory. Measured on the
// benchmark's databases of 150 MiB to 1.5 GiB (bench/progress); the figure creeps rather than
// jumps where a build takes longer than this says, so it errs on the short side.
double IndexBuildCost(double records);

// The backup's own figure at its end: the index pages and the free pages it never reads.
inline constexpr int BackupReadsAtEnd = 95;

struct StreamedRunReading {
    int backupPercent = 0; // the backup's own figure while it runs
    bool backupEnded = false;
    double seconds = 0;             // since the jobs' start
    double backupSeconds = 0;       // when the backup ended, once it has
    double buildsPerDataSecond = 0; // RestoreReport: the builds' expected time per second of data
    double buildsEndedShare = 0;    // of the index builds' weight, what has ended
    double buildsEndedAt = 0;       // when the last of those ended
};

// The figure the readings map to: never below the one shown before, and 100 only once the jobs
// have ended.
int StreamedRunPercent(const StreamedRunReading& reading, int shownBefore);

// The figure to show as the readings come: StreamedRunPercent while the backup runs. From the
// backup's end on, each reading moves what is left of the figure by the share of the run's
// expected rest that passed since the reading before (99 at most). A new expectation (the backup's
// end itself, a build reported ended, a table's last rows) changes the figure's pace from then on
// and never makes it leap: the restore's reports come at moments of their own.
class StreamedRunFigure {
public:
    int Next(const StreamedRunReading& reading);

private:
    double figure_ = 0;
    double at_ = 0; // the seconds of the last reading
};

// Follows the restore's verbose output, fed on the thread that reads it; IndexWork() may be asked
// from another thread. `clock` gives seconds since the jobs' start.
class RestoreReport {
public:
    explicit RestoreReport(std::function<double()> clock);
    void Feed(std::string_view output);
    struct Work {
        double buildsPerDataSecond = 0;
        double endedShare = 0; // of the named indexes' weight, what the ended builds weigh
        double endedAt = 0;    // the clock when the last of them was seen ended
    };
    Work IndexWork() const;

private:
    struct Table {
        double start = 0;   // the clock when its data began
        double seconds = 0; // the time its data took, once it has all come in
        double records = 0; // as far as the restore has told
        bool open = false;
        std::vector<std::string> indexes;
    };
    void Line(const std::string& line);
    void CloseTable();
    double TableSeconds(const Table& table) const;
    double WeightOf(const std::string& index) const;
    double Seen() const;           // each named index's weight, summed
    double BuildsExpected() const; // the builds' expected time, summed

    std::function<double()> clock_;
    mutable std::mutex mutex_;
    std::string partial_; // a line not ended yet
    std::vector<Table> tables_;
    std::vector<std::string> pendingIndexes_; // named before their table's data
    double endedWeight_ = 0;
    double endedAt_ = 0;
    double buildingWeight_ = 0;
    bool building_ = false;
};

// Seconds left as shown: to the second below ten seconds (the last seconds of a short run are most
// of it), to 5 s below a minute, to 10 s below ten minutes, to the minute above, never 0 while the
// run goes on.
int RoundedTimeLeft(double seconds);

// The time a run has left, from its figure and its elapsed time, smoothed so that it neither
// shows in the first seconds, while the figure says little, nor jumps about.
class TimeLeftEstimate {
public:
    // `seconds` since the run's start; `percent` its figure, nothing in a phase without one.
    // The seconds to show (RoundedTimeLeft), or nothing while no sound estimate exists: in the
    // first seconds of a figure and while it is small.
    std::optional<int> Update(double seconds, std::optional<int> percent);

private:
    double smoothed_ = -1; // seconds left as of `at_`; -1: none yet
    double at_ = 0;
    double since_ = 0; // the first reading with a figure
    std::optional<int> shown_;
};

} // namespace tarsel
