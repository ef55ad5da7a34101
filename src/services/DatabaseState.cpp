#include "DatabaseState.h"

#include "ServiceComponents.h"
#include "StoredSettings.h"

namespace tarsel {

namespace {

// The engine takes one change of this kind per action.
void RunPropertiesAction(const ClientLibrary& library, const std::string& database, bool readOnly,
                         int shutdownMode) {
    TIBPropertiesService service(library);
    service.SetParams(AccountParams());
    service.Role = AccountRole();
    service.LoginPrompt = false;
    service.DatabaseName = database;
    service.MakeReadOnly = readOnly;
    service.ShutdownMode = shutdownMode;
    service.Attach();
    service.ServiceStart();
    // The action ends within moments; its end, or its error, comes with a running query.
    while (service.ServiceRunning()) {
    }
    service.Detach();
}

} // namespace

void SetDatabaseState(const ClientLibrary& library, const std::string& database, bool readOnly,
                      int shutdownMode) {
    // Read-only first: a database in single-user shutdown takes one attachment at a time.
    if (readOnly)
        RunPropertiesAction(library, database, true, 0);
    if (shutdownMode != 0)
        RunPropertiesAction(library, database, false, shutdownMode);
}

} // namespace tarsel
