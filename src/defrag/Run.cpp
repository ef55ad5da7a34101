#include "Run.h"

namespace tarsel {

// Placeholder until the run is written: the action button does nothing yet.
RunOutcome ArchiwRun(RunWindow&, TIBBackupService&, TIBRestoreService&) { return {}; }

} // namespace tarsel
