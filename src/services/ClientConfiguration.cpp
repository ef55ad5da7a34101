#include "ClientConfiguration.h"

#include "ClientLibrary.h"

#include <cctype>
#include <firebird/Interface.h>
#include <sstream>

namespace tarsel {

std::string ConfiguredProviders(const ClientLibrary& library) {
    if (library.fb_get_master_interface == nullptr)
        return {};
    auto* master = static_cast<Firebird::IMaster*>(library.fb_get_master_interface());
    Firebird::IConfigManager* manager = master != nullptr ? master->getConfigManager() : nullptr;
    Firebird::IFirebirdConf* conf = manager != nullptr ? manager->getFirebirdConf() : nullptr;
    if (conf == nullptr)
        return {};
    const char* value = conf->asString(conf->getKey("Providers"));
    std::string providers = value != nullptr ? value : "";
    conf->release();
    return providers;
}

bool LocalPathsGoToAServer(const std::string& providers) {
    std::string list = providers;
    for (char& c : list)
        if (c == ',' || c == ';')
            c = ' ';
    std::istringstream names(list);
    for (std::string name; names >> name;) {
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name == "loopback")
            return true;
        if (name.rfind("engine", 0) == 0)
            return false;
    }
    return false;
}

} // namespace tarsel
