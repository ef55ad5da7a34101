/*
 * Times every call into the engine against one limit from a single watcher thread. Each Call
 * registers a sequential id and start time in inFlight_ under the mutex and wakes the watcher; its
 * destructor erases the entry. The watcher sleeps until the oldest call's deadline and rechecks on
 * each wake. On an overrun it sets expired_, runs hung once and ends; the destructor sets ended_
 * and joins.
 */
#include "EngineCallWatch.h"

#include <algorithm>

namespace tarsel {

EngineCallWatch::EngineCallWatch(std::chrono::milliseconds limit, std::function<void()> hung)
    : limit_(limit), hung_(std::move(hung)) {
    // Started in the body, after every member is built, since Watch reads them at once.
    thread_ = std::thread([this] { Watch(); });
}

EngineCallWatch::~EngineCallWatch() {
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

bool EngineCallWatch::Expired() const {
    std::lock_guard lock(mutex_);
    return expired_;
}

void EngineCallWatch::Watch() {
    std::unique_lock lock(mutex_);
    while (!ended_) {
        if (inFlight_.empty()) {
            changed_.wait(lock);
            continue;
        }
        // The oldest call still in flight is the first that can overrun.
        const auto oldest =
            std::min_element(inFlight_.begin(), inFlight_.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; });
        const auto deadline = oldest->second + limit_;
        if (std::chrono::steady_clock::now() < deadline) {
            changed_.wait_until(lock, deadline);
            continue;
        }
        expired_ = true;
        // Unlocked before hung_ runs, so Calls and Expired can still take the mutex meanwhile.
        lock.unlock();
        // Once: the process is expected to end here; a stand-in that returns lets the calls go on.
        hung_();
        return;
    }
}

EngineCallWatch::Call::Call(EngineCallWatch* watch) : watch_(watch) {
    if (watch_ == nullptr)
        return;
    {
        std::lock_guard lock(watch_->mutex_);
        id_ = watch_->nextId_++;
        watch_->inFlight_.emplace(id_, std::chrono::steady_clock::now());
    }
    watch_->changed_.notify_all();
}

EngineCallWatch::Call::~Call() {
    if (watch_ == nullptr)
        return;
    std::lock_guard lock(watch_->mutex_);
    watch_->inFlight_.erase(id_);
}

} // namespace tarsel
