/*
 * Tests EarlyWriteback and DropCachedPagesMeanwhile by reading a file's page-cache counters
 * through the cachestat system call. Tests that need counters skip on tmpfs or where the call
 * fails. One test checks that dirty pages are written out within seconds, both for a file written
 * while a writer watches and for a copy. Another checks that the writer stops at once without
 * leaking descriptors, and a third that clean cached pages are dropped while the content stays
 * intact.
 */
#include "DefragTestSupport.h"
#include "defrag/BackgroundIo.h"
#include "safety/FileCopy.h"

#include <chrono>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <optional>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <thread>
#include <unistd.h>

using namespace tarsel;
using namespace tarsel::test;
using namespace std::chrono_literals;

namespace {

// 8 << 20 is 8,388,608 bytes.
constexpr std::size_t kFileBytes = 8u << 20;

// The kernel's page-cache counters of one file (cachestat, Linux 6.5 and later).
struct CacheCounts {
    // The kernel writes its struct cachestat directly into this object, so these five 64-bit
    // counters must keep the kernel's order.
    std::uint64_t cached = 0, dirty = 0, writeback = 0, evicted = 0, recentlyEvicted = 0;
};

std::optional<CacheCounts> CountsOf(int fd) {
#ifdef __NR_cachestat
    const long cachestatCall = __NR_cachestat;
#else
    const long cachestatCall = 451;
#endif
    struct {
        // This is the range argument: offset 0 with length 0 covers the file from the start to its
        // end.
        std::uint64_t offset = 0, length = 0;
    } wholeFile;
    CacheCounts counts;
    // The flags argument must be 0. Any failure, including a kernel without the call, gives
    // nothing.
    if (::syscall(cachestatCall, fd, &wholeFile, &counts, 0) != 0)
        return std::nullopt;
    return counts;
}

// Page-cache counters mean nothing on a memory file system, and old kernels have none.
bool CanCountPages(const TempFolder& folder) {
    struct statfs info {};
    // tmpfs pages are never written back to a disk, so their dirty counts would not show a
    // writeback.
    if (::statfs(folder.path().c_str(), &info) != 0 || info.f_type == TMPFS_MAGIC)
        return false;
    const FileHandle probe(::open(folder.MakeFile("probe").c_str(), O_RDONLY));
    // If the probe cannot be opened, the call fails on the bad descriptor and counting is reported
    // as impossible.
    return CountsOf(probe.get()).has_value();
}

std::string Pattern() {
    std::string bytes(kFileBytes, '\0');
    // The cast keeps the low byte, so the bytes vary: i=1 gives 131>>7 = 1, i=128 gives 131, i=256
    // gives 262, stored as 6.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 131) >> 7);
    return bytes;
}

void WriteThrough(int fd, const std::string& bytes) {
    // The whole buffer goes out at offset 0 in one call, and a short write fails the test.
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
}

bool BecomesTrueWithin(std::chrono::milliseconds limit, const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is checked before each sleep and once more after the deadline passes, so a
    // condition that turns true in the last 5 ms still counts.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::size_t OpenDescriptors() {
    std::size_t count = 0;
    // The count includes "." and ".." and the descriptor opendir holds, but these are the same on
    // every call, so counts can be compared.
    if (DIR* folder = ::opendir("/proc/self/fd")) {
        while (::readdir(folder))
            ++count;
        ::closedir(folder);
    }
    return count;
}

} // namespace

// Without help the kernel leaves fresh writes dirty for half a minute; these start writing them
// at once, so that the flush before the swap has little left to do.
TEST(BackgroundIo, WritesOutWhatIsStillBeingWrittenAndWhatACopyWrote) {
    TempFolder folder;
    if (!CanCountPages(folder))
        GTEST_SKIP() << "no page-cache counters here (tmpfs, or a kernel before 6.5)";
    const std::string bytes = Pattern();
    const std::string source = folder / "source";
    WriteAll(source, bytes);

    const struct {
        const char* name;
        std::function<void(const std::string& path, std::optional<EarlyWriteback>& writer)> write;
    } cases[] = {
        {"a file that appears after the start and is still open",
         [&](const std::string& path, std::optional<EarlyWriteback>& writer) {
             writer.emplace(path, 10ms);
             std::this_thread::sleep_for(30ms); // a few rounds without the file
             const FileHandle out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
             WriteThrough(out.get(), bytes);
         }},
        {"a copy",
         [&](const std::string& path, std::optional<EarlyWriteback>&) {
             const FileHandle in(::open(source.c_str(), O_RDONLY));
             const FileHandle out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
             // No EarlyWriteback is started here, so any early writeback of the copied pages must
             // come from the copy itself.
             ASSERT_TRUE(CopyContents(in.get(), out.get()));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder / c.name;
        std::optional<EarlyWriteback> writer;
        c.write(path, writer);
        // A separate read descriptor is used because the counters belong to the file, not to the
        // descriptor that wrote it.
        const FileHandle watch(::open(path.c_str(), O_RDONLY));
        EXPECT_TRUE(BecomesTrueWithin(5s,
                                      [&] {
                                          const auto counts = CountsOf(watch.get());
                                          return counts && counts->dirty == 0 &&
                                                 counts->writeback == 0;
                                      }))
            << "dirty pages: " << CountsOf(watch.get()).value_or(CacheCounts{}).dirty;
        // The writer is stopped before the read, so the comparison sees the file as the writer
        // left it.
        writer.reset();
        EXPECT_EQ(ReadAll(path), bytes);
    }
}

TEST(BackgroundIo, EarlyWritebackStopsAtOnceAndLeavesNothingBehind) {
    TempFolder folder;
    // Taken once before both rounds, so each round must return the count to this baseline.
    const std::size_t descriptorsBefore = OpenDescriptors();
    for (const bool fileAppears : {false, true}) {
        SCOPED_TRACE(fileAppears ? "file written meanwhile" : "file never made");
        const std::string path = folder / "restored.fb";
        const auto started = std::chrono::steady_clock::now();
        {
            // With a one-hour interval, the under-two-seconds check proves that destruction does
            // not wait out the interval.
            EarlyWriteback writer(path, std::chrono::hours(1));
            if (fileAppears)
                WriteAll(path, "restored");
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
        // The writer must not create the file itself when nothing was written.
        EXPECT_EQ(Exists(path), fileAppears);
        EXPECT_EQ(OpenDescriptors(), descriptorsBefore);
    }
}

TEST(BackgroundIo, DropsTheCachedPagesOfAFileNothingReadsAgain) {
    TempFolder folder;
    if (!CanCountPages(folder))
        GTEST_SKIP() << "no page-cache counters here (tmpfs, or a kernel before 6.5)";
    const std::string path = folder / "original.fdb";
    const std::string bytes = Pattern();
    WriteAll(path, bytes);
    const FileHandle file(::open(path.c_str(), O_RDONLY));
    ASSERT_EQ(::fsync(file.get()), 0); // only clean pages can be dropped
    ASSERT_EQ(ReadAll(path), bytes);
    ASSERT_GT(CountsOf(file.get())->cached, 0u);

    // The helper returns a thread, and joining it ensures the dropping has finished before the
    // counters are read.
    DropCachedPagesMeanwhile(file.get()).join();

    EXPECT_EQ(CountsOf(file.get())->cached, 0u);
    // Dropping cached pages does not change the file's content.
    EXPECT_EQ(ReadAll(path), bytes);
}
