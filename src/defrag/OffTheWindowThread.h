#pragma once

#include "RunWindow.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <functional>
#include <thread>

namespace tarsel {

// Runs work on a thread of its own while this thread keeps the window responsive, handling its
// events in short waits; the worker wakes the wait when it is done, so its end is noticed at once.
// Between two waits `between` (when given) runs on this thread, at most every `betweenEvery`.
// An error of the work passes out here, after the worker has ended.
template <class Work>
auto OffTheWindowThread(RunWindow& window, Work work, const std::function<void()>& between = {},
                        std::chrono::milliseconds betweenEvery = std::chrono::milliseconds(250)) {
    using Result = decltype(work());
    constexpr int EventWaitMilliseconds = 20;
    std::atomic<bool> ended{false};
    std::exception_ptr failure;
    std::conditional_t<std::is_void_v<Result>, bool, Result> result{};
    std::thread worker([&] {
        try {
            if constexpr (std::is_void_v<Result>)
                work();
            else
                result = work();
        } catch (...) {
            failure = std::current_exception();
        }
        ended = true;
        window.WakeUp();
    });
    try {
        auto next = std::chrono::steady_clock::now();
        while (!ended) {
            if (between && std::chrono::steady_clock::now() >= next) {
                between();
                next = std::chrono::steady_clock::now() + betweenEvery;
            }
            window.WaitForEvents(EventWaitMilliseconds);
        }
    } catch (...) {
        // The worker may still use what the caller is about to clean up.
        worker.join();
        throw;
    }
    worker.join();
    if (failure)
        std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<Result>)
        return result;
}

// A file copy that may take minutes, under a moving bar without a figure that is full once the
// copy has ended; errno of the copy's thread is handed to the caller's.
inline bool CopyOffTheWindowThread(RunWindow& window, const std::function<bool()>& copy) {
    window.SetProgress(std::nullopt);
    int error = 0;
    const bool copied = OffTheWindowThread(window, [&] {
        const bool done = copy();
        error = errno;
        return done;
    });
    window.SetProgress(100);
    errno = error;
    return copied;
}

} // namespace tarsel
