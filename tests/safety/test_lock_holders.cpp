/*
 * Checks two functions. LockHoldersOf picks process ids for one inode out of text in the kernel's
 * lock-list form. LockedByAnotherProcess reports a real flock lock only when some process other
 * than this one holds it. The second test forks a child and uses two pipes so the parent checks
 * while the child holds the lock, and checks again after the child has exited.
 */
#include "safety/FileLockHolders.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarsel {
namespace {

// The pid is the fifth field, or the sixth on a "->" waiter line, and the inode is the number
// after the last colon of the device field. So "fd:01:131090" and "08:02:131090" both match
// 131090, while "fd:01:1310900" does not.
TEST(LockHolders, ReadFromTheKernelsList) {
    const std::string locks = "1: FLOCK  ADVISORY  WRITE 4321 fd:01:131090 0 EOF\n"
                              "1: -> FLOCK  ADVISORY  WRITE 99 fd:01:131090 0 EOF\n"
                              "2: POSIX  ADVISORY  READ 17 08:02:131090 128 255\n"
                              "3: OFDLCK ADVISORY  WRITE -1 fd:01:131090 0 0\n"
                              "4: FLOCK  ADVISORY  WRITE 555 fd:01:1310900 0 EOF\n"
                              "5: LEASE  ACTIVE    READ 0 00:2e:131090 0 EOF\n"
                              "6: FLOCK  ADVISORY  WRITE 8 fd:01:77 0 EOF";
    // Every holder of inode 131090 on any device (a waiter too), none of a longer number that
    // begins alike, and the last line without its line feed.
    EXPECT_EQ(LockHoldersOf(locks, 131090), (std::vector<pid_t>{4321, 99, 17, -1, 0}));
    EXPECT_EQ(LockHoldersOf(locks, 77), (std::vector<pid_t>{8}));
    // 1310 is a prefix of 131090, yet nothing matches: the whole inode number must be equal.
    EXPECT_TRUE(LockHoldersOf(locks, 1310).empty());
    EXPECT_TRUE(LockHoldersOf("", 131090).empty());
    // Lines too short to carry a pid and an inode are skipped rather than treated as an error.
    EXPECT_TRUE(LockHoldersOf("garbage\n1: FLOCK\n", 131090).empty());
}

TEST(LockHolders, OwnLocksAreNotAnotherProcesss) {
    const test::TempFolder folder;
    const std::string path = folder / "plik";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    struct stat info {};
    ASSERT_EQ(::fstat(fd, &info), 0);
    EXPECT_FALSE(LockedByAnotherProcess(info.st_ino));
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    // The count leaves out this process's own pid, so a lock taken through fd here is not
    // reported.
    EXPECT_FALSE(LockedByAnotherProcess(info.st_ino)) << "a lock of this process's own";
    ASSERT_EQ(::flock(fd, LOCK_UN), 0);

    // A child takes the lock and waits on a pipe: another process's.
    int toChild[2];
    int fromChild[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(fromChild), 0);
    // The child opens the file itself because flock locks belong to an open file description. A
    // descriptor inherited from the parent would share the parent's lock rather than make a lock
    // of the child's.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int own = ::open(path.c_str(), O_RDWR);
        // A failure in the child is sent as '0' over the pipe, so the parent's check records it.
        const char taken = (own >= 0 && ::flock(own, LOCK_EX | LOCK_NB) == 0) ? '1' : '0';
        (void)!::write(fromChild[1], &taken, 1);
        // The child blocks here until the parent writes, which keeps its lock held while the
        // parent checks.
        char end = 0;
        (void)!::read(toChild[0], &end, 1);
        ::_exit(0);
    }
    char taken = 0;
    // The parent blocks until the child reports, so the check below runs only once the lock
    // exists.
    ASSERT_EQ(::read(fromChild[0], &taken, 1), 1);
    ASSERT_EQ(taken, '1');
    EXPECT_TRUE(LockedByAnotherProcess(info.st_ino));
    const char end = 'x';
    ASSERT_EQ(::write(toChild[1], &end, 1), 1);
    int status = 0;
    // After waitpid the child has exited and the kernel has dropped its lock, so the final check
    // can expect none.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(LockedByAnotherProcess(info.st_ino)) << "the lock ended with its process";
    for (const int descriptor : {toChild[0], toChild[1], fromChild[0], fromChild[1], fd})
        ::close(descriptor);
}

} // namespace
} // namespace tarsel
