/*
 * Runs two kinds of background disk work on threads of their own: a loop that starts the write-out
 * of a file being filled every period, opening it once it exists, and a one-shot thread that asks
 * the kernel to drop an open file's cached pages.
 */
#include "BackgroundIo.h"

#include "safety/FileCopy.h"

#include <fcntl.h>
#include <utility>

namespace tarsel {

EarlyWriteback::EarlyWriteback(std::string path, std::chrono::milliseconds period)
    : path_(std::move(path)), period_(period),
      thread_([this](const std::stop_token& stop) { WriteOutUntilStopped(stop); }) {}

EarlyWriteback::~EarlyWriteback() {
    thread_.request_stop();
    thread_.join();
}

void EarlyWriteback::WriteOutUntilStopped(const std::stop_token& stop) {
    FileHandle file;
    std::unique_lock lock(mutex_);
    // Wakes at once when stopped; any error is left for the flush before the swap to report.
    for (;;) {
        // The predicate never holds, so each pass ends only after period_ or at once on a stop
        // request.
        wake_.wait_for(lock, stop, period_, [] { return false; });
        if (stop.stop_requested())
            return;
        // The file may not exist yet, so a failed open is tried again on the next pass.
        if (!file.valid())
            file = FileHandle(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (file.valid())
            StartWritingOut(file.get());
    }
}

std::jthread DropCachedPagesMeanwhile(int fd) {
    return std::jthread([fd] { ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); });
}

} // namespace tarsel
