#pragma once

// Gives a database the state its administrator chose, as `gfix -mode read_only` and
// `gfix -shut <mode> -force 0` would: the parts of a database's state that a restore drops.

#include <string>

namespace tarsel {

struct ClientLibrary;

// Through the service manager's database properties action, under the account of the settings:
// makes `database` read-only when `readOnly` is set, then shuts it down at once into
// `shutdownMode` when that is not 0 (1 multi-user, 2 single-user, 3 full). Raises the engine's
// error when it refuses.
void SetDatabaseState(const ClientLibrary& library, const std::string& database, bool readOnly,
                      int shutdownMode);

} // namespace tarsel
