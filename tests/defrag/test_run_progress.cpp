// The streamed run's one figure: the mapping from what the jobs report to the figure, and what the
// restore's verbose output tells of its tables and index builds.

#include "defrag/RunProgress.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarsel {
namespace {

TEST(RunProgress, TheFigureFollowsTheRunsTimeThroughTheBackupAndTheIndexBuilds) {
    // With 0.5 s of index builds per second of data, a backup of 10 s is followed by 5 s more.
    const struct {
        const char* what;
        StreamedRunReading reading;
        int before, shown;
    } cases[] = {
        {"nothing measured yet", {0, false, 0, 0, 0, 0, 0}, 0, 0},
        {"a fifth of the backup, no index named", {19, false, 2, 0, 0, 0, 0}, 0, 20},
        {"a fifth of the backup, indexes named", {19, false, 2, 0, 0.5, 0, 0}, 0, 13},
        {"the backup's figure at its end is its whole", {95, false, 10, 0, 0.5, 0, 0}, 0, 66},
        {"beyond it, still its whole", {100, false, 10, 0, 0.5, 0, 0}, 0, 66},
        {"a backup figure of 0 counts as 1", {0, false, 0.1, 0, 0, 0, 0}, 0, 1},
        {"the backup ended, nothing built", {0, true, 10, 10, 0.5, 0, 0}, 0, 66},
        {"the builds' stage half passed", {0, true, 12.5, 10, 0.5, 0, 0}, 0, 83},
        {"the builds' stage near its expected end", {0, true, 14.2, 10, 0.5, 0, 0}, 0, 94},
        {"a stage longer than expected creeps on", {0, true, 16, 10, 0.5, 0, 0}, 0, 99},
        {"builds ended sooner than expected shorten the stage",
         {0, true, 11.5, 10, 0.5, 0.8, 11},
         0,
         94},
        {"builds reported ended before the backup's end teach nothing",
         {0, true, 12.5, 10, 0.5, 0.5, 9},
         0,
         83},
        {"no index at all: the jobs' end is all that is left", {0, true, 11, 10, 0, 0, 0}, 0, 99},
        {"never backwards", {19, false, 2, 0, 0.5, 0, 0}, 40, 40},
        {"never 100 before the jobs' end", {0, true, 100, 10, 0.5, 1, 10.5}, 0, 99},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StreamedRunPercent(c.reading, c.before), c.shown) << c.what;
}

// The figure's pace: in a run whose builds take as long as expected, equal times move the figure
// by equal steps from the first second to the end of the builds, across the backup's end.
TEST(RunProgress, ARunThatGoesAsExpectedRisesEvenly) {
    StreamedRunFigure figure;
    int last = 0;
    for (int second = 2; second <= 14; second += 2) {
        StreamedRunReading reading;
        reading.seconds = second;
        reading.buildsPerDataSecond = 0.5;
        reading.backupEnded = second >= 10;
        reading.backupSeconds = 10;
        reading.backupPercent = 95 * second / 10;
        const int shown = figure.Next(reading);
        if (second > 2) {
            EXPECT_NEAR(shown - last, 200.0 / 15, 1) << "second " << second;
        }
        last = shown;
    }
}

// Read every 40 ms as the run does: an expectation that changes (the tables' last rows at the
// backup's end make the builds weigh more; then the first builds end far sooner than expected)
// changes the figure's pace, never its place; it still reaches 99 by the stage's new expected end,
// or creeps on when the stage runs longer, and shows 100 only from the jobs' end.
TEST(RunProgress, ANewExpectationChangesThePaceNotTheFigure) {
    const struct {
        const char* what;
        double endedShare; // of the builds, seen ended at 11 s
        double endsAt;     // when the jobs end
        int atLeast;       // the figure by then
    } cases[] = {
        {"as expected after the backup's end", 0, 15, 96},
        {"builds ended sooner: the rest goes faster", 0.8, 12.2, 96},
        {"longer than any expectation: it creeps on", 0, 30, 99},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StreamedRunFigure figure;
        int last = 0;
        int largestStep = 0;
        for (int tick = 1; tick * 0.04 < c.endsAt; ++tick) {
            StreamedRunReading reading;
            reading.seconds = tick * 0.04;
            reading.backupEnded = reading.seconds >= 10;
            reading.backupSeconds = 10;
            reading.backupPercent = static_cast<int>(95 * reading.seconds / 10);
            reading.buildsPerDataSecond = reading.backupEnded ? 0.5 : 0.3;
            if (reading.seconds >= 11 && c.endedShare > 0) {
                reading.buildsEndedShare = c.endedShare;
                reading.buildsEndedAt = 11;
            }
            const int shown = figure.Next(reading);
            ASSERT_GE(shown, last) << reading.seconds << " s";
            ASSERT_LE(shown, 99) << reading.seconds << " s";
            if (tick > 25) // past the first second, whose figures come from few pages read
                largestStep = std::max(largestStep, shown - last);
            last = shown;
        }
        EXPECT_LE(largestStep, 2);
        EXPECT_GE(last, c.atLeast);
    }
}

TEST(RunProgress, AnIndexBuildCostsMoreForBiggerTables) {
    const struct {
        double records;
        double low, high;
    } cases[] = {
        {0, 0.03, 0.03},         // no count told yet: the least
        {150'000, 0.065, 0.075}, // the smallest of the benchmark's databases
        {1'700'000, 0.17, 0.2},  // its largest
        {1e12, 0.4, 0.4},        // bounded
    };
    for (const auto& c : cases) {
        EXPECT_GE(IndexBuildCost(c.records), c.low) << c.records;
        EXPECT_LE(IndexBuildCost(c.records), c.high) << c.records;
    }
    EXPECT_LT(IndexBuildCost(200'000), IndexBuildCost(400'000));
}

// What the restore writes with its verbose option, as the engine of the tests writes it.
constexpr const char* Restored[] = {
    "gbak:    restoring column TXT\n",
    "gbak:committing metadata\n",
    "gbak:    restoring index RDB$PRIMARY1\n",
    "gbak:    restoring index BIG_NUM\n",
    "gbak:restoring data for table BIG\n",
    "gbak:   10000 records restored\n",
    "gbak:   150000 records restored\n",
    "gbak:    restoring index SMALL_X\n",
    "gbak:restoring data for table SMALL\n",
    "gbak:restoring data for table NO_INDEX\n",
    "gbak:   150000 records restored\n",
    "gbak:    restoring privilege for user SYSDBA\n",
    "gbak:creating indexes\n",
    "gbak:    activating and creating deferred index RDB$PRIMARY1\n",
    "gbak:    activating and creating deferred index BIG_NUM\n",
    "gbak:    activating and creating deferred index SMALL_X\n",
    "gbak:finishing, closing, and going home\n",
};

// Each build weighs the time its table's data took at the cost of that table's rows; the
// reading tells that per second of data, and which share of the builds has ended when.
TEST(RunProgress, TheRestoreReportWeighsEachIndexBuildByItsTablesDataAndRows) {
    double now = 1;
    RestoreReport report([&] { return now; });
    const auto feed = [&](int line) {
        // Split inside the line: the output comes in pieces of any length.
        const std::string text = Restored[line];
        report.Feed(text.substr(0, 7));
        report.Feed(text.substr(7));
    };
    EXPECT_EQ(report.IndexWork().buildsPerDataSecond, 0);
    for (int line = 0; line <= 6; ++line)
        feed(line);
    now += 6; // BIG's data, 150 000 rows, with two indexes
    const double big = 6 * 2 * IndexBuildCost(150'000);
    EXPECT_DOUBLE_EQ(report.IndexWork().buildsPerDataSecond, big / 6);
    feed(7);
    feed(8); // SMALL's data begins; no count told: the least cost
    now += 1;
    const double small = 1 * IndexBuildCost(0);
    feed(9); // NO_INDEX's: its time weighs the average down; its rows are its own
    feed(10);
    now += 3;
    for (int line = 11; line <= 13; ++line)
        feed(line); // the first build: BIG's primary key
    RestoreReport::Work work = report.IndexWork();
    EXPECT_DOUBLE_EQ(work.buildsPerDataSecond, (big + small) / 10);
    EXPECT_EQ(work.endedShare, 0);
    now += 2;
    feed(14); // a build that begins ends the one before
    work = report.IndexWork();
    // The weights are the indexes' data seconds: BIG's two of 6, SMALL's one of 1.
    EXPECT_DOUBLE_EQ(work.endedShare, 6.0 / 13);
    EXPECT_EQ(work.endedAt, 13);
    now += 2;
    feed(15);
    now += 1;
    feed(16); // the restore's end ends the last build
    work = report.IndexWork();
    EXPECT_DOUBLE_EQ(work.endedShare, 1);
    EXPECT_EQ(work.endedAt, 16);
}

TEST(RunProgress, AnIndexTheReportNeverSawNamedWeighsNothing) {
    double now = 0;
    RestoreReport report([&] { return now; });
    report.Feed("gbak:    activating and creating deferred index UNKNOWN\n");
    now += 1;
    report.Feed("gbak:finishing, closing, and going home\n");
    const RestoreReport::Work work = report.IndexWork();
    EXPECT_EQ(work.buildsPerDataSecond, 0);
    EXPECT_EQ(work.endedShare, 0);
}

TEST(RunProgress, TheTimeLeftIsRoundedToStepsThatGrowWithIt) {
    const struct {
        double seconds;
        int shown;
    } cases[] = {{0, 1},   {0.4, 1},   {2.4, 2}, {9.4, 9},   {9.6, 10},  {12, 10},   {37, 35},
                 {38, 40}, {59.9, 60}, {61, 60}, {125, 130}, {599, 600}, {629, 600}, {631, 660}};
    for (const auto& c : cases)
        EXPECT_EQ(RoundedTimeLeft(c.seconds), c.shown) << c.seconds;
}

// Readings of a run whose figure rises by 2 % a second, every quarter second from its start: 40 s
// are left at its tenth second.
std::vector<std::pair<double, std::optional<int>>> EvenRunTo(double seconds) {
    std::vector<std::pair<double, std::optional<int>>> readings;
    for (double at = 0.25; at <= seconds; at += 0.25)
        readings.emplace_back(at, static_cast<int>(2 * at));
    return readings;
}

TEST(RunProgress, TheTimeLeftIsToldOnceSoundSmoothedAndRounded) {
    using Readings = std::vector<std::pair<double, std::optional<int>>>;
    const auto then = [](Readings readings, const Readings& more) {
        readings.insert(readings.end(), more.begin(), more.end());
        return readings;
    };
    Readings paused;
    for (double at = 10.25; at <= 12; at += 0.25)
        paused.emplace_back(at, 20);
    const struct {
        const char* what;
        Readings readings;
        std::optional<int> shown;
    } cases[] = {
        {"not in the first seconds", EvenRunTo(4.75), std::nullopt},
        {"then the figure's pace", EvenRunTo(10), 40},
        {"not while the figure says little, however long",
         {{10, 1}, {20, 2}, {30, 4}},
         std::nullopt},
        {"a figure followed for less than its first seconds", {{10, 40}, {14.9, 50}}, std::nullopt},
        {"a figure that pauses does not tick it up", then(EvenRunTo(10), paused), 40},
        {"a figure that leaps is followed smoothly", then(EvenRunTo(10), {{10.25, 60}}), 40},
        {"a phase without a figure tells nothing", then(EvenRunTo(10), {{10.25, std::nullopt}}),
         std::nullopt},
        {"and starts afresh after it", then(EvenRunTo(10), {{10.25, std::nullopt}, {10.5, 50}}),
         std::nullopt},
        {"nothing at the end", then(EvenRunTo(10), {{10.25, 100}}), std::nullopt},
    };
    for (const auto& c : cases) {
        TimeLeftEstimate estimate;
        std::optional<int> shown;
        for (const auto& [seconds, percent] : c.readings)
            shown = estimate.Update(seconds, percent);
        EXPECT_EQ(shown, c.shown) << c.what;
    }
}

} // namespace
} // namespace tarsel
