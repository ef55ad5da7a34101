#include "RunProgress.h"

#include <algorithm>
#include <cmath>

namespace tarsel {

namespace {

constexpr std::string_view IndexNamed = "restoring index ";
constexpr std::string_view TableData = "restoring data for table ";
constexpr std::string_view RecordsRestored = " records restored";
constexpr std::string_view IndexBuilt = "activating and creating deferred index ";
// The restore's end: the last build has ended with it.
constexpr std::string_view Finishing = "finishing, closing, and going home";

// The stage's expected time counts in full up to this share of it; beyond, the rest is approached
// ever more slowly, so that a stage longer than expected still moves the figure.
constexpr double FullyCountedShare = 0.85;
// The expectation weighed in as evidence beside what the ended builds show, as if it were this
// share of the builds: a first build of a small table, or one reported late, does not swing it.
constexpr double PriorEvidenceShare = 0.25;

// The time left is shown once the figure has been followed this long and has gone this far.
constexpr double TimeLeftAfterSeconds = 5;
constexpr int TimeLeftAfterPercent = 5;
// How fast the estimate follows the figure: a new reading weighs in over about this many seconds.
constexpr double TimeLeftSmoothingSeconds = 4;
// A shown estimate goes up only by more than this share: a figure that pauses does not make the
// time left tick back up second by second.
constexpr double TimeLeftRiseShare = 0.2;

// The name after a marker, without the blanks the engine pads it with.
std::string NameAfter(const std::string& line, std::size_t at, std::string_view marker) {
    std::string name = line.substr(at + marker.size());
    while (!name.empty() && (name.back() == ' ' || name.back() == '\r'))
        name.pop_back();
    return name;
}

// How much of a stage expected to take `expected` seconds counts as done after `seconds`.
double StageDone(double seconds, double expected) {
    const double full = FullyCountedShare * expected;
    if (seconds <= full)
        return seconds;
    const double rest = expected - full;
    return full + rest * (1 - std::exp(-(seconds - full) / rest));
}

} // namespace

double IndexBuildCost(double records) {
    // 0.07 at 150 000 rows, 0.14 at 650 000, 0.19 at 1 700 000.
    const double perDoubling = 0.035;
    const double cost = 0.07 + perDoubling * std::log2(std::max(records, 1.0) / 150'000.0);
    return std::clamp(cost, 0.03, 0.4);
}

namespace {

// The stage after the backup's end, expected to last `after` seconds from `backup`: the builds'
// expected time, corrected by what the builds seen ended took.
struct StageAfterBackup {
    double backup = 0;
    double after = 0;
};

StageAfterBackup ExpectedStageAfterBackup(const StreamedRunReading& reading) {
    StageAfterBackup stage;
    stage.backup = std::clamp(reading.backupSeconds, 0.0, reading.seconds);
    stage.after = std::max(0.0, reading.buildsPerDataSecond) * stage.backup;
    const double ended = std::clamp(reading.buildsEndedShare, 0.0, 1.0);
    if (ended > 0 && reading.buildsEndedAt > stage.backup) {
        const double shown = (reading.buildsEndedAt - stage.backup) / ended;
        stage.after =
            (PriorEvidenceShare * stage.after + ended * shown) / (PriorEvidenceShare + ended);
    }
    return stage;
}

// How much of the run counts as done at `seconds`, in seconds of its expected length: the time
// itself up to the backup's end, then the stage's time as StageDone counts it.
double RunDone(const StageAfterBackup& stage, double seconds) {
    if (seconds <= stage.backup)
        return std::max(0.0, seconds);
    return stage.backup + StageDone(seconds - stage.backup, stage.after);
}

} // namespace

int StreamedRunPercent(const StreamedRunReading& reading, int shownBefore) {
    if (!(reading.seconds > 0))
        return shownBefore;
    const double buildsPerBackupSecond = std::max(0.0, reading.buildsPerDataSecond);
    double done = reading.seconds;
    double total = 0;
    if (!reading.backupEnded) {
        // The backup's own figure runs short where it does not read every page; its end makes
        // it whole. The tables still to come are taken to be indexed as those restored so far.
        const double share =
            std::min(1.0, std::max(reading.backupPercent, 1) / double{BackupReadsAtEnd});
        const double backup = reading.seconds / share;
        total = backup * (1 + buildsPerBackupSecond);
    } else {
        const StageAfterBackup stage = ExpectedStageAfterBackup(reading);
        if (stage.after <= 0)
            return std::max(shownBefore, 99);
        done = stage.backup + StageDone(reading.seconds - stage.backup, stage.after);
        total = stage.backup + stage.after;
    }
    if (!(total > 0))
        return shownBefore;
    const int percent = static_cast<int>(std::min(99.0, 100.0 * done / total));
    return std::max(shownBefore, percent);
}

int StreamedRunFigure::Next(const StreamedRunReading& reading) {
    if (!(reading.seconds > 0))
        return static_cast<int>(figure_);
    if (!reading.backupEnded) {
        figure_ = std::max(figure_, double(StreamedRunPercent(reading, static_cast<int>(figure_))));
        at_ = std::max(at_, reading.seconds);
        return static_cast<int>(figure_);
    }
    const StageAfterBackup stage = ExpectedStageAfterBackup(reading);
    if (stage.after <= 0) {
        figure_ = std::max(figure_, 99.0);
        return 99;
    }
    // What passed since the last reading, as a share of what today's expectation leaves of the
    // run from then, moves what is left of the figure by that share. On the expectation's course
    // this is StreamedRunPercent's figure; off it, the figure comes back to it over the rest.
    const double total = stage.backup + stage.after;
    const double before = RunDone(stage, std::min(at_, reading.seconds));
    const double now = RunDone(stage, reading.seconds);
    if (now > before && total > before)
        figure_ = std::min(99.0, figure_ + (100 - figure_) * (now - before) / (total - before));
    at_ = std::max(at_, reading.seconds);
    return static_cast<int>(figure_);
}

int RoundedTimeLeft(double seconds) {
    const double step = seconds < 10 ? 1 : seconds < 60 ? 5 : seconds < 600 ? 10 : 60;
    return static_cast<int>(std::max(step, std::round(seconds / step) * step));
}

std::optional<int> TimeLeftEstimate::Update(double seconds, std::optional<int> percent) {
    if (!percent || *percent <= 0 || *percent >= 100) {
        // A phase without a figure, or the end: what was learned says nothing of what follows.
        smoothed_ = -1;
        shown_.reset();
        return std::nullopt;
    }
    const double raw = seconds * (100 - *percent) / *percent;
    if (smoothed_ < 0) {
        smoothed_ = raw;
        since_ = seconds;
    } else {
        const double passed = std::max(0.0, seconds - at_);
        const double counted = std::max(0.0, smoothed_ - passed);
        const double weight = 1 - std::exp(-passed / TimeLeftSmoothingSeconds);
        smoothed_ = counted + weight * (raw - counted);
    }
    at_ = seconds;
    if (seconds - since_ < TimeLeftAfterSeconds || *percent < TimeLeftAfterPercent)
        return std::nullopt;
    const int rounded = RoundedTimeLeft(smoothed_);
    if (!shown_ || rounded < *shown_ || rounded > *shown_ * (1 + TimeLeftRiseShare))
        shown_ = rounded;
    return shown_;
}

RestoreReport::RestoreReport(std::function<double()> clock) : clock_(std::move(clock)) {}

void RestoreReport::Feed(std::string_view output) {
    std::lock_guard guard(mutex_);
    partial_.append(output);
    std::size_t start = 0;
    for (std::size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1)
        Line(partial_.substr(start, end - start));
    partial_.erase(0, start);
}

void RestoreReport::Line(const std::string& line) {
    if (const auto end = line.find(RecordsRestored); end != std::string::npos && end > 0) {
        // "gbak:   10000 records restored": the open table's rows so far, or all of them.
        const auto before = line.find_last_not_of("0123456789", end - 1);
        const std::string count = line.substr(before + 1, end - before - 1);
        if (!count.empty() && count.size() < 16 && !tables_.empty() && tables_.back().open)
            tables_.back().records = std::stod(count);
    } else if (const auto at = line.find(IndexNamed); at != std::string::npos) {
        pendingIndexes_.push_back(NameAfter(line, at, IndexNamed));
    } else if (line.find(TableData) != std::string::npos) {
        CloseTable();
        Table table;
        table.start = clock_();
        table.open = true;
        table.indexes = std::move(pendingIndexes_);
        pendingIndexes_.clear();
        tables_.push_back(std::move(table));
    } else if (const auto built = line.find(IndexBuilt);
               built != std::string::npos || line.find(Finishing) != std::string::npos) {
        CloseTable();
        // A build that begins ends the one before; the restore's end ends the last.
        if (building_) {
            endedWeight_ += buildingWeight_;
            endedAt_ = clock_();
        }
        building_ = built != std::string::npos;
        buildingWeight_ = building_ ? WeightOf(NameAfter(line, built, IndexBuilt)) : 0;
    }
}

void RestoreReport::CloseTable() {
    if (tables_.empty() || !tables_.back().open)
        return;
    Table& table = tables_.back();
    table.seconds = TableSeconds(table);
    table.open = false;
}

double RestoreReport::TableSeconds(const Table& table) const {
    return table.open ? std::max(0.0, clock_() - table.start) : table.seconds;
}

double RestoreReport::WeightOf(const std::string& index) const {
    for (const Table& table : tables_)
        if (std::find(table.indexes.begin(), table.indexes.end(), index) != table.indexes.end())
            return TableSeconds(table);
    return 0;
}

double RestoreReport::Seen() const {
    double seen = 0;
    for (const Table& table : tables_)
        seen += TableSeconds(table) * static_cast<double>(table.indexes.size());
    return seen;
}

double RestoreReport::BuildsExpected() const {
    double expected = 0;
    for (const Table& table : tables_)
        expected += TableSeconds(table) * static_cast<double>(table.indexes.size()) *
                    IndexBuildCost(table.records);
    return expected;
}

RestoreReport::Work RestoreReport::IndexWork() const {
    std::lock_guard guard(mutex_);
    Work work;
    double data = 0;
    for (const Table& table : tables_)
        data += TableSeconds(table);
    const double seen = Seen();
    if (data > 0)
        work.buildsPerDataSecond = BuildsExpected() / data;
    if (seen > 0)
        work.endedShare = std::min(1.0, endedWeight_ / seen);
    work.endedAt = endedAt_;
    return work;
}

} // namespace tarsel
