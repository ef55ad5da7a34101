// The pipe the backup streams through: what its writer (the engine's backup) sees when the run
// reads, abandons or drains it, and that no side can be left waiting for the other.

#include "defrag/BackupPipe.h"
#include "services/Errors.h"
#include "support/TempFolder.h"

#include <cerrno>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace tarsel {
namespace {

using test::TempFolder;
using namespace std::chrono_literals;

// Opens the writing end as the engine does (waiting for a reader) and writes `bytes`; returns the
// errno of the first failed write, 0 when all went.
int WriteAsTheEngine(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return errno;
    int error = 0;
    for (int i = 0; i < 64 && error == 0; ++i)
        if (::write(fd, bytes.data(), bytes.size()) < 0)
            error = errno;
    ::close(fd);
    return error;
}

TEST(BackupPipe, HandsOnWhatTheWriterWroteThenItsEnd) {
    TempFolder folder;
    BackupPipe pipe(folder / "b.fbk");
    const std::string block(10000, 'x');
    auto writer =
        std::async(std::launch::async, [&] { return WriteAsTheEngine(pipe.Path(), block); });
    std::string got;
    for (std::string bytes; !(bytes = pipe.Read(4096, {})).empty();) {
        EXPECT_LE(bytes.size(), 4096u);
        got += bytes;
    }
    EXPECT_EQ(writer.get(), 0);
    EXPECT_EQ(got, std::string(64 * block.size(), 'x'));
    EXPECT_EQ(pipe.BytesRead(), static_cast<long long>(got.size()));
}

// Before the engine has opened it, an empty pipe is no end: the read waits for the writer or for
// the word that it has ended.
TEST(BackupPipe, AWriterThatHasNotOpenedItYetIsWaitedForUntilItHasEnded) {
    TempFolder folder;
    BackupPipe pipe(folder / "b.fbk");
    int asked = 0;
    EXPECT_TRUE(pipe.Read(100, [&] { return ++asked > 3; }).empty());
    EXPECT_EQ(asked, 4);

    auto writer = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(300ms);
        return WriteAsTheEngine(pipe.Path(), "late");
    });
    EXPECT_EQ(pipe.Read(4, [] { return false; }), "late");
    pipe.Discard();
    EXPECT_EQ(writer.wait_for(10s), std::future_status::ready);
}

// The restore failed: the backup must fail too rather than wait for a reader, whether it had the
// pipe open already or opens it only later.
TEST(BackupPipe, AnAbandonedPipeFailsItsWriterInsteadOfLeavingItWaiting) {
    IgnoreBrokenPipes();
    TempFolder folder;
    {
        BackupPipe pipe(folder / "open.fbk");
        const int fd = ::open(pipe.Path().c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        pipe.Abandon();
        EXPECT_EQ(::write(fd, "x", 1), -1);
        EXPECT_EQ(errno, EPIPE);
        ::close(fd);
    }
    BackupPipe pipe(folder / "late.fbk");
    pipe.Abandon();
    // More than a pipe holds: whatever the moment's reader let through, a write must then fail.
    auto writer = std::async(
        std::launch::async, [&] { return WriteAsTheEngine(pipe.Path(), std::string(65536, 'x')); });
    for (int i = 0; i < 500 && writer.wait_for(10ms) != std::future_status::ready; ++i)
        pipe.ReleaseWaitingWriter();
    ASSERT_EQ(writer.wait_for(0s), std::future_status::ready) << "the writer still waits";
    EXPECT_EQ(writer.get(), EPIPE);
}

// The restore has all it needs before the backup has closed the pipe: what is left is dropped, so
// that the writer never waits on a full pipe.
TEST(BackupPipe, DiscardDropsWhatIsLeftWithoutWaiting) {
    TempFolder folder;
    BackupPipe pipe(folder / "b.fbk");
    auto writer = std::async(
        std::launch::async, [&] { return WriteAsTheEngine(pipe.Path(), std::string(65536, 'y')); });
    while (writer.wait_for(1ms) != std::future_status::ready)
        pipe.Discard();
    EXPECT_EQ(writer.get(), 0);
    EXPECT_EQ(pipe.BytesRead(), 0);
}

TEST(BackupPipe, ANameThatIsTakenIsRefusedWithTheSystemsReason) {
    TempFolder folder;
    const std::string taken = folder / "b.fbk";
    ASSERT_EQ(::close(::open(taken.c_str(), O_WRONLY | O_CREAT, 0600)), 0);
    try {
        BackupPipe pipe(taken);
        FAIL() << "a pipe was made over a file";
    } catch (const EOSError& error) {
        EXPECT_NE(error.Message().find("File exists"), std::string::npos) << error.Message();
    }
}

} // namespace
} // namespace tarsel
