#pragma once

#include "defrag/Run.h"

#include <memory>
#include <optional>

namespace tarsel {

class TfrmBackup;

// Exit codes of the process.
enum ExitCode : int {
    ExitNormal = 0,     // interactive mode closed, or an automatic run that succeeded
    ExitLastResort = 1, // an error no window event caught, or no display for interactive mode
    ExitRunFailed = 2,  // an automatic run that ended with a failure text
    ExitBusy = 75,      // the database is open elsewhere: a later run may succeed (EX_TEMPFAIL)
};

// True when nobody can see the windows: the offscreen or minimal platform is in use.
bool RunningWithoutDisplay();

// Creates the window into `window`, fills it from DbFileName and MakeCopy and runs it: modally, or
// in automatic mode modelessly with the run started at once. Destroys the window when it is done
// and returns how the automatic run ended (nothing in interactive mode). An error passes to the
// caller with the window left alive in `window`.
std::optional<RunOutcome> RunMainWindow(std::unique_ptr<TfrmBackup>& window);

// The program block: start-up, the two modes, the last-resort display and the exit code.
int Tarsel(int argc, char** argv);

} // namespace tarsel
