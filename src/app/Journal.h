#pragma once

// Gathers, while the program runs, what its one line in the system log says, and writes that line
// once: when the program ends, or when a stop signal ends it. Callable from any thread.

#include "JournalLine.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarsel {

class Journal {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Takes the line; `failed` is true unless the exit code is 0.
    using Writer = std::function<void(bool failed, const std::string& line)>;

    // `passwords`: what the line must never show, asked when it is written.
    using Passwords = std::function<std::vector<std::string>()>;
    Journal(Clock clock, Writer writer, Passwords passwords);

    // The mode and the command line's database. An automatic run is under way from here on, so
    // that an error before the window exists is that run's failure.
    void Begin(bool automatic, const std::string& database);
    void RunStarted(const std::string& database);
    // `failure`: the failure text or the error's message; empty after a success.
    void RunEnded(const std::string& sizesText, const std::string& failure);
    // An error outside the window's runs: it ends the automatic run under way, or becomes the
    // line's note when no run has been recorded.
    void Failed(const std::string& text);
    // Write the line; only the first of them writes, every later call does nothing.
    void Finish(int exitCode);
    void Stopped(int signalNumber); // exit code 128 + signalNumber

private:
    void CloseRun(const std::string& failure);
    void Write(int exitCode);

    std::mutex mutex_;
    Clock clock_;
    Writer writer_;
    Passwords passwords_;
    JournalRecord record_;
    std::optional<JournalRun> open_;
    std::chrono::steady_clock::time_point openedAt_;
    bool written_ = false;
};

// The program's journal: the steady clock, syslog(3) with the identifier "tarsel", and the
// account's passwords kept out of the line (ISC_PASSWORD or the stored one, and the login file's).
Journal& ProcessJournal();

// The seam around syslog(3): one message at LOG_INFO, or LOG_ERR when `failed`.
void WriteSystemLog(bool failed, const std::string& line);

} // namespace tarsel
