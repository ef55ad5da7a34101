#include "LockInAnotherProcess.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarsel::test {

LockInAnotherProcess::LockInAnotherProcess(const std::string& path) {
    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0)
        return;
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
        ::close(toChild[0]);
        ::close(toChild[1]);
        return;
    }
    child_ = ::fork();
    if (child_ == 0) {
        // Only calls that are safe in the child of a process with threads. The pipes' other
        // ends go, so that the parent's closing of its end reaches the read below.
        ::close(toChild[1]);
        ::close(fromChild[0]);
        const int file = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        const char locked = file >= 0 && ::flock(file, LOCK_EX | LOCK_NB) == 0 ? '1' : '0';
        (void)!::write(fromChild[1], &locked, 1);
        char end = 0;
        (void)!::read(toChild[0], &end, 1);
        ::_exit(0);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    toChild_ = toChild[1];
    char locked = 0;
    held_ = child_ > 0 && ::read(fromChild[0], &locked, 1) == 1 && locked == '1';
    ::close(fromChild[0]);
}

LockInAnotherProcess::~LockInAnotherProcess() {
    if (toChild_ >= 0)
        ::close(toChild_);
    if (child_ > 0)
        ::waitpid(child_, nullptr, 0);
}

} // namespace tarsel::test
