#include "StoredSettings.h"

#include "ServiceComponents.h"

#include <cstdlib>

namespace tarsel {

namespace {

std::string EnvironmentOr(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : fallback;
}

} // namespace

// Firebird's own variables, so that the account is configured where its tools look for it.
std::string AccountUser() {
    return EnvironmentOr("ISC_USER", "SYSDBA");
}
std::string AccountPassword() {
    return EnvironmentOr("ISC_PASSWORD", "bluntorch");
}

std::string AccountRole() {
    return EnvironmentOr("ISC_ROLE", "");
}

std::vector<std::string> AccountParams() {
    return {"user_name=" + AccountUser(), "password=" + AccountPassword()};
}

void ConfigureBackupService(TIBBackupService& service) {
    std::vector<std::string> params = AccountParams();
    params.emplace_back();
    service.SetParams(std::move(params));
    service.Role = AccountRole();
    service.LoginPrompt = false;
    // The backed-up file is replaced by the restored one: collecting its garbage would only
    // write cleaned pages into a file that is about to go, and on a database with many deleted
    // or updated rows that is most of the run's time. The restore leaves the garbage behind
    // either way.
    service.Options = NoGarbageCollection;
    // The run is invisible to the database: its backup fires no trigger on connect, disconnect
    // or commit (the restore never runs them).
    service.Options |= NoDatabaseTriggers;
    // The backup lives only until the restore has read it, on this machine: the engine's own
    // format needs no conversion of every value on the way and is the faster to write and read.
    service.Options |= NonTransportable;
    service.BlockingFactor = 0;
    service.PathForm = PathLines::Whole;
}

void ConfigureRestoreService(TIBRestoreService& service) {
    service.SetParams(AccountParams());
    service.Role = AccountRole();
    service.LoginPrompt = false;
    service.Options = CreateNewDB;
    service.PageSize = 0;
    service.PageBuffers = 0;
    service.PathForm = PathLines::Whole;
}

} // namespace tarsel
