#pragma once

// A bound on how long any one call into the engine may take. The engine runs inside the process
// and its calls can't be interrupted: a call that has not returned within the limit (an engine
// hung in a detach, a lock held by another program) is reported on the watch's own thread, once,
// and what is done then (as a rule: the run's files removed and the process ended) is the
// caller's. The limit is per call, so a job of hours is never cut short: its queries each return
// within about a second.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace tarsel {

class EngineCallWatch {
public:
    // `hung` is called on the watch's thread when a call has taken longer than `limit`; the calls
    // of every thread count.
    EngineCallWatch(std::chrono::milliseconds limit, std::function<void()> hung);
    ~EngineCallWatch();
    EngineCallWatch(const EngineCallWatch&) = delete;
    EngineCallWatch& operator=(const EngineCallWatch&) = delete;

    // Whether a call has overrun the limit (and `hung` was called).
    bool Expired() const;

    // One call into the engine, from construction to destruction; no watch: nothing is timed.
    class Call {
    public:
        explicit Call(EngineCallWatch* watch);
        ~Call();
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

    private:
        EngineCallWatch* watch_;
        std::uint64_t id_ = 0;
    };

private:
    void Watch();

    const std::chrono::milliseconds limit_;
    const std::function<void()> hung_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::uint64_t, std::chrono::steady_clock::time_point> inFlight_;
    std::uint64_t nextId_ = 1;
    bool ended_ = false;
    bool expired_ = false;
    std::thread thread_;
};

} // namespace tarsel
