#pragma once

#include <string>

namespace tarsel {

class RunWindow;
class TIBBackupService;
class TIBRestoreService;

// How a run ended. Errors that are not reported in the labels are raised instead.
struct RunOutcome {
    enum class Kind { Succeeded, Failed };
    Kind kind = Kind::Succeeded;
    std::string failureText; // the text written to BledyLbl when the run failed
};

// The defragmentation run behind the action button. Raises service and file errors after its
// clean-up (button enabled, default cursor, components detached).
RunOutcome ArchiwRun(RunWindow& window, TIBBackupService& backup, TIBRestoreService& restore);

} // namespace tarsel
