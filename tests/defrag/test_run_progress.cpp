// The streamed run's one figure: the mapping from what the jobs report to the figure, and what the
// restore's verbose output tells of its tables and index builds.

#include "defrag/RunProgress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tarsel {
namespace {

TEST(RunProgress, TheFigureRisesThroughTheBackupAndTheIndexBuildsAndStopsShortOfTheEnd) {
    const struct {
        const char* what;
        StreamedRunReading reading;
        int before, shown;
    } cases[] = {
        {"nothing read yet", {0, false, 0, 0, 0}, 0, 0},
        {"half the backup, no index named", {50, false, 1000, 0, 0}, 0, 50},
        // 1000 bytes read at half the backup: 2000 in all, then 0.3 x 2 x 1000 for the indexes
        {"half the backup, indexes named", {50, false, 1000, 1000, 0}, 0, 38},
        {"the backup's own figure ran short", {25, true, 2000, 2000, 0}, 0, 76},
        {"half the index work", {100, true, 2000, 2000, 1000}, 0, 88},
        {"all the index work", {100, true, 2000, 2000, 2000}, 0, 99},
        {"index work beyond what was named", {100, true, 2000, 2000, 9000}, 0, 99},
        {"never backwards", {50, false, 1000, 1000, 0}, 60, 60},
        {"a backup figure of 0 counts as 1", {0, false, 10, 0, 0}, 0, 1},
        {"the largest files", {50, false, INT64_MAX / 4, INT64_MAX / 4, 0}, 0, 38},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StreamedRunPercent(c.reading, c.before), c.shown) << c.what;
}

// What the restore writes with its verbose option, as the engine of the tests writes it.
constexpr const char* Restored[] = {
    "gbak:    restoring column TXT\n",
    "gbak:committing metadata\n",
    "gbak:    restoring index RDB$PRIMARY1\n",
    "gbak:    restoring index BIG_NUM\n",
    "gbak:restoring data for table BIG\n",
    "gbak:   10000 records restored\n",
    "gbak:    restoring index SMALL_X\n",
    "gbak:restoring data for table SMALL\n",
    "gbak:restoring data for table NO_INDEX\n",
    "gbak:    restoring privilege for user SYSDBA\n",
    "gbak:creating indexes\n",
    "gbak:    activating and creating deferred index RDB$PRIMARY1\n",
    "gbak:    activating and creating deferred index BIG_NUM\n",
    "gbak:    activating and creating deferred index SMALL_X\n",
    "gbak:finishing, closing, and going home\n",
};

// Each build weighs what was read while its table's data came in, and is followed by what it has
// read against its table's restored bytes.
TEST(RunProgress, TheRestoreReportWeighsEachIndexBuildByItsTablesData) {
    std::int64_t size = 100; // the restored file: its metadata before any table
    std::int64_t read = 5000;
    RestoreReport report([&] { return size; }, [&] { return read; });
    const auto feed = [&](int line) {
        // Split inside the line: the output comes in pieces of any length.
        const std::string text = Restored[line];
        report.Feed(text.substr(0, 7));
        report.Feed(text.substr(7));
    };
    for (int line = 0; line <= 4; ++line)
        feed(line);
    read += 3000; // BIG's data comes in: its two indexes weigh what was read meanwhile
    size += 600;
    EXPECT_EQ(report.IndexWork().seen, 2 * 3000);
    feed(5);
    feed(6);
    feed(7); // SMALL's data begins
    read += 200;
    size += 50;
    feed(8); // NO_INDEX's: it weighs nothing
    read += 9000;
    size += 1000;
    for (int line = 9; line <= 11; ++line)
        feed(line); // the first build: BIG's primary key
    RestoreReport::Work work = report.IndexWork();
    EXPECT_EQ(work.seen, 2 * 3000 + 200);
    EXPECT_EQ(work.done, 0);
    EXPECT_EQ(work.readAtFirstBuild, 17200);
    read += 300; // half of BIG's 600 restored bytes
    EXPECT_EQ(report.IndexWork().done, 1500);
    read += 500; // more than the table: a build reads its table once
    EXPECT_EQ(report.IndexWork().done, 3000);
    feed(12);
    read += 60;
    EXPECT_EQ(report.IndexWork().done, 3000 + 300);
    feed(13); // a build that begins ends the one before
    EXPECT_EQ(report.IndexWork().done, 6000);
    read += 50;
    feed(14);
    work = report.IndexWork();
    EXPECT_EQ(work.done, 6200);
    EXPECT_EQ(work.seen, 6200);
    EXPECT_EQ(work.readAtFirstBuild, 17200);
}

// A table small enough to stay in the engine's cache leaves the file as it was: its builds count
// as done once they begin.
TEST(RunProgress, ATableTheFileNeverGrewByIsBuiltAtOnce) {
    std::int64_t read = 0;
    RestoreReport report([] { return std::int64_t{4096}; }, [&] { return read; });
    report.Feed("gbak:    restoring index SMALL_X\ngbak:restoring data for table SMALL\n");
    read += 700;
    report.Feed("gbak:creating indexes\n");
    report.Feed("gbak:    activating and creating deferred index SMALL_X\n");
    const RestoreReport::Work work = report.IndexWork();
    EXPECT_EQ(work.seen, 700);
    EXPECT_EQ(work.done, 700);
}

TEST(RunProgress, AnIndexTheReportNeverSawNamedWeighsNothing) {
    std::int64_t read = 0;
    RestoreReport report([] { return std::int64_t{0}; }, [&] { return read; });
    report.Feed("gbak:    activating and creating deferred index UNKNOWN\n");
    read += 100;
    const RestoreReport::Work work = report.IndexWork();
    EXPECT_EQ(work.seen, 0);
    EXPECT_EQ(work.done, 0);
    EXPECT_EQ(work.readAtFirstBuild, 0);
}

} // namespace
} // namespace tarsel
