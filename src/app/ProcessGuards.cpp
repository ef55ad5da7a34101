#include "ProcessGuards.h"

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <iterator>
#include <mutex>
#include <pthread.h>
#include <string>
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

// The signals that mean a crash, with the names the text gives them.
constexpr struct {
    int number;
    const char* name;
} CrashSignals[] = {{SIGSEGV, "SIGSEGV"},
                    {SIGBUS, "SIGBUS"},
                    {SIGILL, "SIGILL"},
                    {SIGFPE, "SIGFPE"},
                    {SIGABRT, "SIGABRT"}};
constexpr std::size_t CrashSignalCount = std::size(CrashSignals);

// Made before any crash, read by the handler only.
std::string crashTexts[CrashSignalCount];
struct sigaction before[CrashSignalCount];
// Room for the handler when the crash is the main thread's stack overflowing.
alignas(16) char crashStack[64 * 1024];

void OnCrash(int number, siginfo_t* info, void*) {
    for (std::size_t i = 0; i < CrashSignalCount; ++i) {
        if (CrashSignals[i].number != number)
            continue;
        const std::string& text = crashTexts[i];
        for (std::size_t written = 0; written < text.size();) {
            const ssize_t now =
                ::write(STDERR_FILENO, text.data() + written, text.size() - written);
            if (now <= 0)
                break;
            written += static_cast<std::size_t>(now);
        }
        // Whatever handled the signal before (the system's default: the end by the signal) takes
        // it: a fault comes again when the instruction does, a sent signal is sent again and
        // arrives as soon as this handler returns.
        ::sigaction(number, &before[i], nullptr);
        if (info == nullptr || info->si_code <= 0)
            ::raise(number);
        return;
    }
}

} // namespace

std::string CrashText(int signalNumber) {
    const char* name = "?";
    for (const auto& crash : CrashSignals)
        if (crash.number == signalNumber)
            name = crash.name;
    return "Awaria procesu: sygnał " + std::to_string(signalNumber) + " (" + name +
           "), najpewniej w silniku Firebird. Defragmentacja została przerwana; plik bazy danych "
           "zmienia dopiero podmiana na samym końcu pracy. Pliki tymczasowe tego uruchomienia "
           "usunie następne uruchomienie.\n";
}

void WriteTextOnCrash() {
    stack_t room{};
    room.ss_sp = crashStack;
    room.ss_size = sizeof crashStack;
    ::sigaltstack(&room, nullptr);
    for (std::size_t i = 0; i < CrashSignalCount; ++i) {
        crashTexts[i] = CrashText(CrashSignals[i].number);
        struct sigaction action {};
        action.sa_sigaction = OnCrash;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        ::sigaction(CrashSignals[i].number, &action, &before[i]);
    }
}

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
