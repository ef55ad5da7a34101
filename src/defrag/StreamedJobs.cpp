#include "StreamedJobs.h"

#include "BackupPipe.h"
#include "JobProgress.h"
#include "JobWait.h"
#include "RunProgress.h"
#include "RunWindow.h"
#include "safety/Names.h"
#include "services/EngineCallWatch.h"
#include "services/ServiceComponents.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

namespace tarsel {

namespace {

using namespace RunTexts;
using namespace std::chrono_literals;

constexpr int EventWaitMilliseconds = 20;
// A small database's jobs last about a second: a tenth of its figure is a few of these.
constexpr auto ProgressPeriod = 40ms;

double SecondsNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// How each job ended, written by its own thread and read by the window thread and the other job.
struct JobEnd {
    std::atomic<bool> ended{false};
    std::exception_ptr error; // set before `ended`
};

// Far more than a waiting run's own polls read within the limit (a kilobyte a second), and what
// an engine reading the database reads within a second: the engine at work.
constexpr std::int64_t ReadingThatIsWork = std::int64_t{16} << 20;

// Which job failed first: its error is the one the user sees, the other's only follows from it.
enum class Failed { None, Backup, Restore };

class StreamedRun {
public:
    StreamedRun(RunWindow& window, TIBBackupService& backup, TIBRestoreService& restore,
                BackupPipe& pipe, std::function<void()> awaitBackupElsewhere,
                std::function<std::int64_t()> readElsewhere)
        : window_(window), backup_(backup), restore_(restore), pipe_(pipe),
          awaitBackupElsewhere_(std::move(awaitBackupElsewhere)),
          readElsewhere_(std::move(readElsewhere)) {}

    void Run(const StreamedJobSteps& steps);

private:
    void Fail(JobEnd& job, Failed who) {
        job.error = std::current_exception();
        Failed none = Failed::None;
        first_.compare_exchange_strong(none, who);
    }
    void EndBackup();
    void EndRestore();
    // The restore's input: the pipe's next bytes. Its end is handed on only once the backup's own
    // end is known, so that a failed backup is always the failure seen first.
    std::string NextInput(std::size_t most);
    void WaitForBothJobs(const StreamedJobSteps& steps);
    // The run's one figure, when it can be measured.
    void ShowProgress(JobProgressProbe& probe);
    // Once, when the backup has ended well: its "OK" text, the caller's step, the restore's text.
    void ShowBackupEnded(const StreamedJobSteps& steps);
    void DetachBoth(bool quietly);

    RunWindow& window_;
    TIBBackupService& backup_;
    TIBRestoreService& restore_;
    BackupPipe& pipe_;
    JobEnd backupEnd_;
    JobEnd restoreEnd_;
    std::atomic<Failed> first_{Failed::None};
    std::atomic<bool> stop_{false}; // the window thread is leaving: end the restore's input
    bool backupShownEnded_ = false;
    bool backupBegun_ = false; // the restore has had the backup's first bytes
    // The run's one figure (RunProgress.h): shown once the backup's own figure is known.
    std::unique_ptr<RestoreReport> report_;
    double jobsStartedAt_ = 0;
    double backupEndedAt_ = -1; // seconds from the jobs' start
    bool figureKnown_ = false;
    StreamedRunFigure figure_;
    std::function<void()> awaitBackupElsewhere_;  // see RunStreamedJobs
    std::function<std::int64_t()> readElsewhere_; // the same
};

void StreamedRun::EndBackup() {
    try {
        if (awaitBackupElsewhere_)
            awaitBackupElsewhere_();
        else
            QueryUntilEnded(backup_);
    } catch (...) {
        Fail(backupEnd_, Failed::Backup);
    }
    backupEnd_.ended = true;
    window_.WakeUp();
}

std::string StreamedRun::NextInput(std::size_t most) {
    if (stop_)
        return {};
    // A backup writes its first bytes once it has attached and read enough to fill its first
    // block: until then, an engine in this process that reads nothing is waiting, in its attach,
    // for a lock it may wait for for ever (where it found a second way to the file), and that
    // wait is held to the limit of an engine call. Reading (through a table's garbage, say) is
    // work, which starts the limit afresh. Later pauses are the backup's own, of any length.
    EngineCallWatch* const watch = backup_.CallWatch;
    std::optional<EngineCallWatch::Call> awaitingTheAttach;
    std::int64_t readSoFar = 0;
    // A backup in another process reads there.
    const auto reading = [this] {
        return readElsewhere_ ? readElsewhere_() : BytesReadByProcess();
    };
    if (!backupBegun_) {
        readSoFar = reading();
        awaitingTheAttach.emplace(watch);
    }
    const auto givenUp = [watch] { return watch != nullptr && watch->Expired(); };
    const auto ended = [&] {
        if (awaitingTheAttach) {
            const std::int64_t read = reading();
            if (read - readSoFar >= ReadingThatIsWork) {
                readSoFar = read;
                awaitingTheAttach.reset();
                awaitingTheAttach.emplace(watch);
            }
        }
        return backupEnd_.ended || stop_ || givenUp();
    };
    std::string bytes = pipe_.Read(most, ended);
    while (bytes.empty() && !ended())
        std::this_thread::sleep_for(10ms);
    backupBegun_ = backupBegun_ || !bytes.empty();
    return bytes;
}

void StreamedRun::EndRestore() {
    try {
        const TIBControlService::InputSource input = [this](std::size_t most) {
            return NextInput(most);
        };
        while (restore_.FeedInput(input)) {
        }
        restore_.FeedInput(input);
    } catch (...) {
        Fail(restoreEnd_, Failed::Restore);
        // The backup's next write fails instead of waiting for a reader that is gone.
        pipe_.Abandon();
    }
    restoreEnd_.ended = true;
    window_.WakeUp();
}

void StreamedRun::ShowBackupEnded(const StreamedJobSteps& steps) {
    if (backupShownEnded_ || !backupEnd_.ended)
        return;
    backupShownEnded_ = true;
    if (backupEnd_.error)
        return;
    window_.SetInfo(std::string(BackupOk));
    if (steps.backupEnded)
        steps.backupEnded();
    window_.SetInfo(std::string(Restoring));
}

void StreamedRun::ShowProgress(JobProgressProbe& probe) {
    // A backup in another process: nothing in this one measures it.
    if (awaitBackupElsewhere_)
        return;
    StreamedRunReading reading;
    reading.backupEnded = backupShownEnded_;
    if (!backupShownEnded_) {
        const std::optional<int> backupPercent = probe.Percent();
        // Until the engine is seen at work, or for a server's engine never, nothing is measured.
        if (!backupPercent)
            return;
        reading.backupPercent = *backupPercent;
        figureKnown_ = true;
    }
    if (!figureKnown_)
        return;
    const RestoreReport::Work work = report_->IndexWork();
    reading.seconds = SecondsNow() - jobsStartedAt_;
    if (backupShownEnded_ && backupEndedAt_ < 0)
        backupEndedAt_ = reading.seconds;
    reading.backupSeconds = backupEndedAt_;
    reading.buildsPerDataSecond = work.buildsPerDataSecond;
    reading.buildsEndedShare = work.endedShare;
    reading.buildsEndedAt = work.endedAt;
    window_.SetProgress(figure_.Next(reading));
}

void StreamedRun::WaitForBothJobs(const StreamedJobSteps& steps) {
    JobProgressProbe probe(backup_, [this] { return pipe_.BytesRead(); });
    auto nextProgress = std::chrono::steady_clock::now();
    while (!(backupEnd_.ended && restoreEnd_.ended)) {
        ShowBackupEnded(steps);
        if (restoreEnd_.ended && !backupEnd_.ended) {
            // Only now is the pipe the window thread's: the restore's thread has let go of it.
            if (restoreEnd_.error)
                pipe_.ReleaseWaitingWriter();
            else
                pipe_.Discard();
        }
        if (std::chrono::steady_clock::now() >= nextProgress) {
            ShowProgress(probe);
            nextProgress = std::chrono::steady_clock::now() + ProgressPeriod;
        }
        window_.WaitForEvents(EventWaitMilliseconds);
    }
    // Both may have ended between two turns: the backup's end is shown all the same.
    ShowBackupEnded(steps);
}

void StreamedRun::DetachBoth(bool quietly) {
    for (TIBControlService* service :
         {static_cast<TIBControlService*>(&backup_), static_cast<TIBControlService*>(&restore_)}) {
        if (!service->Active())
            continue;
        if (!quietly) {
            service->Detach();
            continue;
        }
        try {
            service->Detach();
        } catch (...) {
            // The job's own error is the one the user must see.
        }
    }
}

void StreamedRun::Run(const StreamedJobSteps& steps) {
    IgnoreBrokenPipes();
    window_.SetBusyCursor(true);
    window_.SetInfo(std::string(BackingUp));
    window_.SetProgress(std::nullopt);
    jobsStartedAt_ = SecondsNow();
    report_ = std::make_unique<RestoreReport>([this] { return SecondsNow() - jobsStartedAt_; });
    // The restore tells of its tables and index builds as it goes; the component outlives us.
    restore_.OnOutput = [report = report_.get()](const std::string& output) {
        report->Feed(output);
    };
    struct StopListening {
        TIBRestoreService& restore;
        ~StopListening() { restore.OnOutput = nullptr; }
    } stopListening{restore_};
    try {
        steps.startBackup();
    } catch (...) {
        DetachBoth(true);
        window_.SetBusyCursor(false);
        throw;
    }
    std::thread backupThread([this] { EndBackup(); });
    std::thread restoreThread;
    try {
        steps.startRestore();
        restoreThread = std::thread([this] { EndRestore(); });
    } catch (...) {
        Fail(restoreEnd_, Failed::Restore);
        pipe_.Abandon();
        restoreEnd_.ended = true;
    }
    try {
        WaitForBothJobs(steps);
    } catch (...) {
        // An error of the window thread's own: both jobs are ended before it passes out.
        stop_ = true;
        if (restoreThread.joinable())
            restoreThread.join();
        pipe_.Abandon();
        while (!backupEnd_.ended) {
            pipe_.ReleaseWaitingWriter();
            std::this_thread::sleep_for(10ms);
        }
        backupThread.join();
        DetachBoth(true);
        window_.SetBusyCursor(false);
        throw;
    }
    backupThread.join();
    if (restoreThread.joinable())
        restoreThread.join();

    const Failed first = first_.load();
    if (first != Failed::None) {
        DetachBoth(true);
        window_.SetBusyCursor(false);
        if (first == Failed::Restore && steps.restoreFailed)
            steps.restoreFailed();
        std::rethrow_exception(first == Failed::Backup ? backupEnd_.error : restoreEnd_.error);
    }
    // The figure stays short of 100: the run fills it once the restored database has proved
    // sound.
    window_.SetBusyCursor(false);
    DetachBoth(false);
}

} // namespace

void RunStreamedJobs(RunWindow& window, TIBBackupService& backup, TIBRestoreService& restore,
                     BackupPipe& pipe, const StreamedJobSteps& steps,
                     std::function<void()> awaitBackupElsewhere,
                     std::function<std::int64_t()> readElsewhere) {
    StreamedRun(window, backup, restore, pipe, std::move(awaitBackupElsewhere),
                std::move(readElsewhere))
        .Run(steps);
}

} // namespace tarsel
