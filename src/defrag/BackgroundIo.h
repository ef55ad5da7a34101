#pragma once

// Disk work that the run moves off its critical path, onto a thread of its own. None of it changes
// what any file holds or when the run may rely on it: it changes only when the kernel does work
// that the run would otherwise wait for at the swap.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace tarsel {

// While the engine fills a file, starts the writing out of what it has written so far every
// `period`, so that the flush that must come before the file replaces the database finds little
// left to write. The file may appear only after the start. Does nothing where the system cannot
// start a write-out without waiting for it. Stops, and waits for its thread, when destroyed.
class EarlyWriteback {
public:
    explicit EarlyWriteback(std::string path,
                            std::chrono::milliseconds period = std::chrono::milliseconds(100));
    ~EarlyWriteback();
    EarlyWriteback(const EarlyWriteback&) = delete;
    EarlyWriteback& operator=(const EarlyWriteback&) = delete;

private:
    void WriteOutUntilStopped(const std::stop_token& stop);

    const std::string path_;
    const std::chrono::milliseconds period_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::jthread thread_;
};

// Drops the cached pages of an open file that nothing will read again, on a thread of its own:
// otherwise the kernel frees them when the file's last handle closes, which for a database that
// has just been replaced is on the swap's path. `fd` must stay open until the returned thread has
// been joined (destroying it joins it).
std::jthread DropCachedPagesMeanwhile(int fd);

} // namespace tarsel
