#include "app/Information.h"
#include "app/Journal.h"
#include "app/Options.h"
#include "app/ProcessGuards.h"
#include "app/Startup.h"
#include "defrag/Firebird3Child.h"
#include "safety/FileFunctions.h"
#include "safety/Leftovers.h"
#include "services/ClientLibrary.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

namespace {

// The engine gets part of this to end its work; the rest is the watchdog's margin.
constexpr std::chrono::milliseconds EngineShutdownLimit{5000};
constexpr unsigned int EngineShutdownTimeoutMilliseconds = 4000;

// The earliest code of the program's own: a stop signal from here on waits for the signal thread.
[[gnu::section(".preinit_array"),
  gnu::used]] void (*const holdTerminationSignals)() = tarsel::HoldTerminationSignals;

} // namespace

int main(int argc, char** argv) {
    // A child of a move to Firebird 4's format, started by the run itself: Firebird 3's part only.
    if (const char* job = std::getenv(tarsel::Firebird3JobVariable))
        ::_exit(tarsel::RunFirebird3Job(job, argc, argv));
    // Answered before anything starts: no window, no engine, no line in the system log.
    switch (tarsel::AskedForInformation(tarsel::ArgumentsOf(argc, argv), tarsel::EntryExists)) {
    case tarsel::InformationRequest::Usage:
        std::fputs(tarsel::UsageText, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    case tarsel::InformationRequest::Version:
        std::fputs(tarsel::VersionText().c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    case tarsel::InformationRequest::None:
        break;
    }
    // Before anything else starts a thread.
    tarsel::DetachStandardInput();
    tarsel::WriteTextOnCrash();
    tarsel::EngineTemporaryFilesFollowTheRun();
    // What the signal thread's clean-up reads of the environment is read now: later the window
    // thread sets variables of its own, and a read meeting a setenv can crash.
    ::tzset();
    tarsel::ProcessJournal();
    tarsel::EndOnTerminationSignals([](int signalNumber) {
        tarsel::RemoveRegisteredTemporaries();
        tarsel::ProcessJournal().Stopped(signalNumber);
    });
    const int exitCode = tarsel::Tarsel(argc, argv);
    tarsel::ProcessJournal().Finish(exitCode);
    tarsel::EndEngineOrExit(exitCode, EngineShutdownLimit, [] {
        return tarsel::ShutdownClientLibraries(EngineShutdownTimeoutMilliseconds);
    });
    return exitCode;
}
