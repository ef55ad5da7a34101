#pragma once

// A file's exclusive flock held by a child process of its own, as another program's engine holds
// a database it has open: the kernel's list of locks names the child, not the test.

#include <string>
#include <sys/types.h>

namespace tarsel::test {

class LockInAnotherProcess {
public:
    // Starts the child and waits until it holds the lock; Held() says whether it could.
    explicit LockInAnotherProcess(const std::string& path);
    // Ends the child, and with it the lock.
    ~LockInAnotherProcess();
    LockInAnotherProcess(const LockInAnotherProcess&) = delete;
    LockInAnotherProcess& operator=(const LockInAnotherProcess&) = delete;

    bool Held() const { return held_; }

private:
    pid_t child_ = -1;
    int toChild_ = -1; // closed: the child ends
    bool held_ = false;
};

} // namespace tarsel::test
