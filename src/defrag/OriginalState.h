#pragma once

// What the run reads of the database before it touches anything: the facts the restored file
// must match, the account under which the restore keeps the owner, and whether the run must leave
// the database alone. And what a restore drops of the database's state: its shutdown mode, and
// for a read-only database its reserve-space setting (kept by restoring it writable first); its
// difference file and the comments on the engine's own objects, set again with the engine's own
// statements.

#include "services/DatabaseInspector.h"

#include <optional>
#include <string>
#include <vector>

namespace tarsel {

class DatabaseFile;
struct RunEnvironment;
class TIBRestoreService;

struct OriginalState {
    DatabaseFacts facts;
    std::vector<std::string> restoreParams; // the restore's attach lines
    std::string refusal;                    // a failure text; empty when the run may go on
};

// Raises the open error when the database is open elsewhere (as the run's own lock does) and the
// engine's error when it cannot be read, except for a database of another on-disk version, which
// is a refusal, and an account that may not attach without the database's triggers. A database
// laid out in more than one file or with a shadow, one locked for a physical backup or in its
// merge, and one whose owner the restore could not keep are refused. `headerSettings`: the
// engine's header report of the file (DatabaseCustody's settings), which judges a physical
// backup's state before any engine attaches; nothing when there is none. `throughServer`: the
// client's configuration sends the database to a server; a database open elsewhere is then first
// asked of the server, which may hold it as its own database of accounts (a refusal for good), and
// a login the engine refused is a refusal.
OriginalState ReadOriginal(const RunEnvironment& environment, const DatabaseFile& database,
                           const std::optional<std::string>& headerSettings, bool throughServer);

// The restore's account, which keeps the owner; a read-only original is restored writable.
void PrepareRestore(TIBRestoreService& restore, const OriginalState& original);

// The statements that give a database as `restored` found it what `original` had and a restore
// does not carry: the difference file of a physical backup kept elsewhere, and the comments on the
// engine's own objects (set, changed or removed). Pure.
std::vector<std::string> StatementsKeepingWhatTheRestoreDrops(const DatabaseFacts& original,
                                                              const DatabaseFacts& restored);

// Executes those statements in the restored file, still writable and online. The engine's text
// when it refused, nothing when all is set.
std::optional<std::string> KeepWhatTheRestoreDrops(const RunEnvironment& environment,
                                                   const std::string& restoredFile,
                                                   const DatabaseFacts& original);

// Gives the restored file the original's access mode and shutdown mode; false when the engine
// refused.
bool GiveOriginalsState(const RunEnvironment& environment, const std::string& restoredFile,
                        const DatabaseFacts& original);

} // namespace tarsel
