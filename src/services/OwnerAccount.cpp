#include "OwnerAccount.h"

#include "Errors.h"
#include "ServiceComponents.h"
#include "StoredSettings.h"

namespace tarsel {

namespace {

char UpperAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Attaches to the service manager under `params` and detaches again; false when it refuses them.
bool ServiceManagerAccepts(const ClientLibrary& library, std::vector<std::string> params) {
    TIBBackupService probe(library);
    probe.SetParams(std::move(params));
    probe.LoginPrompt = false;
    try {
        probe.Attach();
    } catch (const EIBInterBaseError&) {
        return false;
    }
    probe.Detach();
    return true;
}

} // namespace

bool SameUser(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (UpperAscii(a[i]) != UpperAscii(b[i]))
            return false;
    return true;
}

std::optional<std::vector<std::string>> RestoreParamsKeepingOwner(const ClientLibrary& library,
                                                                  const std::string& owner) {
    if (owner.empty() || SameUser(owner, AccountUser()))
        return AccountParams();
    std::vector<std::string> asOwner = {"user_name=" + owner, "password=" + AccountPassword()};
    if (ServiceManagerAccepts(library, asOwner))
        return asOwner;
    return std::nullopt;
}

} // namespace tarsel
