// How far a job has got: the /proc readings, the percent rule, the clock text, and the probe on
// files that this process holds open the way the embedded engine does.

#include "DefragTestSupport.h"
#include "defrag/JobProgress.h"
#include "services/ClientLibrary.h"
#include "services/ServiceComponents.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarsel {
namespace {

using namespace test;

TEST(JobProgress, ProcFieldReadsTheNumberOfTheNamedLineOnly) {
    const struct {
        const char* text;
        const char* name;
        std::optional<std::int64_t> value;
    } cases[] = {
        {"pos:\t4096\nflags:\t0100002\nmnt_id:\t31\n", "pos", 4096},
        {"rchar: 1234567\nwchar: 89\nsyscr: 3\n", "rchar", 1234567},
        {"rchar: 1234567\nwchar: 89\n", "wchar", 89},
        {"xpos:\t1\npos:\t2\n", "pos", 2},               // a longer name that ends alike is not it
        {"pos:\t9223372036854775807", "pos", INT64_MAX}, // no final line feed
        {"flags:\t0100002\n", "pos", std::nullopt},
        {"pos:\tnone\n", "pos", std::nullopt},
        {"", "pos", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProcField(c.text, c.name), c.value) << c.text;
}

TEST(JobProgress, RunningPercentOnlyGrowsAndStopsShortOfTheEnd) {
    const struct {
        std::int64_t done, expected;
        int before, shown;
    } cases[] = {
        {0, 1000, 0, 0},
        {250, 1000, 0, 25},
        {999, 1000, 0, 99},
        {1000, 1000, 0, 99},               // 100 belongs to the job's end
        {5000, 1000, 0, 99},               // an estimate that ran short
        {100, 1000, 40, 40},               // never backwards
        {-5, 1000, 12, 12},                // a reading below the start
        {500, 0, 7, 7},                    // nothing to measure against
        {INT64_MAX / 2, INT64_MAX, 0, 49}, // no overflow on the largest files
    };
    for (const auto& c : cases)
        EXPECT_EQ(RunningPercent(c.done, c.expected, c.before), c.shown)
            << c.done << "/" << c.expected << " after " << c.before;
}

TEST(JobProgress, ElapsedTextShowsMinutesAndSecondsThenHours) {
    const struct {
        long long seconds;
        const char* text;
    } cases[] = {{0, "0:00"},       {9, "0:09"},         {61, "1:01"}, {3599, "59:59"},
                 {3600, "1:00:00"}, {36061, "10:01:01"}, {-3, "0:00"}};
    for (const auto& c : cases)
        EXPECT_EQ(ElapsedText(std::chrono::seconds(c.seconds)), c.text) << c.seconds;
}

class JobProgressProbeTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (int fd : open_)
            ::close(fd);
    }
    // Opens the file as an engine of this process would, at the given position.
    void OpenAt(const std::string& path, off_t position) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(::lseek(fd, position, SEEK_SET), position);
        open_.push_back(fd);
    }
    // A backup file of 40000 bytes, and the restore that reads it.
    void SetUp() override {
        WriteAll(backupFile, std::string(40000, 'b'));
        restore.BackupFile = {backupFile};
    }
    TempFolder folder;
    const std::string backupFile = folder / "baza.fbk";
    TIBRestoreService restore;
    std::vector<int> open_;
};

TEST_F(JobProgressProbeTest, RestoreIsTheReadPositionOnTheBackupFile) {
    JobProgressProbe probe(restore);
    EXPECT_EQ(probe.Percent(), std::nullopt); // the engine has not opened it yet

    OpenAt(backupFile, 10000);
    EXPECT_EQ(probe.Percent(), 25);
    ASSERT_EQ(::lseek(open_.back(), 30000, SEEK_SET), 30000);
    EXPECT_EQ(probe.Percent(), 75);
    ASSERT_EQ(::lseek(open_.back(), 0, SEEK_SET), 0);
    EXPECT_EQ(probe.Percent(), 75); // never backwards
    ::close(open_.back());
    open_.pop_back();
    EXPECT_EQ(probe.Percent(), 75); // closed at its end: the figure stays
}

TEST_F(JobProgressProbeTest, BackupIsWhatTheProcessReadAgainstTheDatabaseSize) {
    const std::string database = folder / "baza.fdb";
    WriteAll(database, std::string(1 << 20, 'd'));
    TIBBackupService backup;
    backup.DatabaseName = database;
    backup.BackupFile = {backupFile};
    JobProgressProbe probe(backup);
    EXPECT_EQ(probe.Percent(), std::nullopt);

    OpenAt(backupFile, 0); // the engine has begun writing: it is ours
    const int shownFirst = probe.Percent().value_or(-1);
    EXPECT_GE(shownFirst, 0);
    EXPECT_LT(shownFirst, 10);
    EXPECT_EQ(ReadAll(database).size(), 1u << 20); // what the engine reads, we read
    const int shownAfterReading = probe.Percent().value_or(-1);
    EXPECT_GE(shownAfterReading, 95);
    EXPECT_LE(shownAfterReading, 99);
}

TEST_F(JobProgressProbeTest, AJobOfAnotherProcessShowsNoFigure) {
    JobProgressProbe probe(restore);
    // A server reads it in its own process: nothing of ours has it open.
    EXPECT_EQ(ReadAll(backupFile).size(), 40000u);
    EXPECT_EQ(probe.Percent(), std::nullopt);
}

// Streamed, the backup writes into a pipe that the run reads back itself: only a writer of this
// process makes the backup ours (a server's is not), and what the run reads from the pipe is not
// what the backup read from the database.
TEST_F(JobProgressProbeTest, AStreamedBackupIsOursOnlyWhenThisProcessWritesThePipe) {
    const std::string database = folder / "baza.fdb";
    WriteAll(database, std::string(1 << 20, 'd'));
    const std::string pipe = folder / "pipe.fbk";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    open_.push_back(reader);
    TIBBackupService backup;
    backup.DatabaseName = database;
    backup.BackupFile = {pipe};
    long long fromThePipe = 0;
    JobProgressProbe probe(backup, [&] { return fromThePipe; });
    EXPECT_EQ(probe.Percent(), std::nullopt); // our own reader alone: a server writes it

    const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    open_.push_back(writer);
    const std::string block(60000, 'p');
    ASSERT_EQ(::write(writer, block.data(), block.size()), 60000);
    std::string back(60000, '\0');
    ASSERT_EQ(::read(reader, back.data(), back.size()), 60000);
    fromThePipe = 60000;
    EXPECT_LT(probe.Percent().value_or(-1), 10);
    EXPECT_EQ(ReadAll(database).size(), 1u << 20);
    EXPECT_GE(probe.Percent().value_or(-1), 95);
}

} // namespace
} // namespace tarsel
