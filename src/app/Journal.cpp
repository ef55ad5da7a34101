#include "Journal.h"

#include "services/StoredSettings.h"

#include <cstring>
#include <syslog.h>

namespace tarsel {

Journal::Journal(Clock clock, Writer writer, Passwords passwords)
    : clock_(std::move(clock)), writer_(std::move(writer)), passwords_(std::move(passwords)) {}

void Journal::Begin(bool automatic, const std::string& database) {
    std::lock_guard guard(mutex_);
    record_.mode = automatic ? JournalRecord::Mode::Automatic : JournalRecord::Mode::Interactive;
    if (automatic) {
        open_ = JournalRun{database, {}, {}, {}};
        openedAt_ = clock_();
    }
}

void Journal::RunStarted(const std::string& database) {
    std::lock_guard guard(mutex_);
    if (open_) { // the automatic run, timed from the program's start
        open_->database = database;
        return;
    }
    open_ = JournalRun{database, {}, {}, {}};
    openedAt_ = clock_();
}

void Journal::RunEnded(const std::string& sizesText, const std::string& failure) {
    std::lock_guard guard(mutex_);
    if (!open_)
        return;
    open_->sizesText = sizesText;
    CloseRun(failure);
}

void Journal::Failed(const std::string& text) {
    std::lock_guard guard(mutex_);
    if (open_)
        CloseRun(text);
    else if (record_.runs.empty())
        record_.note = text;
}

void Journal::Finish(int exitCode) {
    std::lock_guard guard(mutex_);
    if (open_)
        CloseRun("ended without an outcome");
    Write(exitCode);
}

void Journal::Stopped(int signalNumber) {
    std::lock_guard guard(mutex_);
    const char* name = ::sigabbrev_np(signalNumber);
    std::string stopped = "stopped by ";
    stopped +=
        name ? std::string("SIG") + name : std::string("signal ") + std::to_string(signalNumber);
    if (open_)
        CloseRun(stopped);
    else
        record_.note = stopped;
    Write(128 + signalNumber);
}

void Journal::CloseRun(const std::string& failure) {
    open_->failure = failure;
    open_->elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_() - openedAt_);
    record_.runs.push_back(std::move(*open_));
    open_.reset();
}

void Journal::Write(int exitCode) {
    if (written_)
        return;
    written_ = true;
    record_.exitCode = exitCode;
    writer_(exitCode != 0, JournalLine(record_, passwords_()));
}

Journal& ProcessJournal() {
    // The environment's password is read here, once: the signal thread writes the line too, and
    // reading the environment there could meet the window thread's setenv. The login file's is
    // read by the run, and kept behind a lock.
    static Journal journal([] { return std::chrono::steady_clock::now(); }, WriteSystemLog,
                           [password = AccountPassword()] {
                               return std::vector<std::string>{password, LoginFilePassword()};
                           });
    return journal;
}

void WriteSystemLog(bool failed, const std::string& line) {
    // No LOG_CONS: without a log daemon the line is dropped rather than written on the console.
    ::openlog("tarsel", LOG_PID, LOG_USER);
    // The line is data, never a format.
    ::syslog(failed ? LOG_ERR : LOG_INFO, "%s", line.c_str());
    ::closelog();
}

} // namespace tarsel
