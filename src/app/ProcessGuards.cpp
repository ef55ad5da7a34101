#include "ProcessGuards.h"

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace tarsel {

namespace {

sigset_t TerminationSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    return signals;
}

} // namespace

void HoldTerminationSignals() {
    const sigset_t signals = TerminationSignals();
    ::sigprocmask(SIG_BLOCK, &signals, nullptr);
}

void DetachStandardInput() {
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0)
        return;
    if (null == STDIN_FILENO) {
        ::fcntl(STDIN_FILENO, F_SETFD, 0); // fd 0 was closed: /dev/null took its place
        return;
    }
    ::dup2(null, STDIN_FILENO);
    ::close(null);
}

void EndOnTerminationSignals(std::function<void(int signalNumber)> cleanUp) {
    sigset_t signals = TerminationSignals();
    // An inherited "ignore" would drop a stop request before sigwait sees it. It is honoured for
    // SIGHUP only (nohup); the client library would take over SIGINT and SIGTERM anyway.
    struct sigaction hangup {};
    if (::sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler == SIG_IGN)
        sigdelset(&signals, SIGHUP);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals, cleanUp = std::move(cleanUp)] {
        int number = 0;
        while (::sigwait(&signals, &number) != 0) {
        }
        if (cleanUp)
            cleanUp(number);
        // Every label line is flushed as it is printed; nothing more is owed to anyone.
        ::_exit(128 + number);
    }).detach();
}

void EndEngineOrExit(int exitCode, std::chrono::milliseconds limit,
                     const std::function<bool()>& shutdown) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!finished.wait_for(lock, limit, [&] { return done; }))
            ::_exit(exitCode);
    });
    const bool ended = shutdown();
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    finished.notify_all();
    watchdog.join();
    if (!ended)
        ::_exit(exitCode);
}

} // namespace tarsel
