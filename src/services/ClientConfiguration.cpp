/*
 * Reads the client library's Providers setting through its master interface and interprets that
 * list without attaching anything. ConfiguredProviders and EnginesThatDoNotLoad need the library's
 * fb_get_master_interface and give an empty answer when it or an interface it returns is missing.
 * LocalPathsGoToAServer and EmbeddedEnginesFirst work on the string alone and share ProviderNames
 * for splitting it. The output of ConfiguredProviders can feed EmbeddedEnginesFirst, whose list
 * can in turn feed EnginesThatDoNotLoad.
 */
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
    // getKey gives the setting's index and asString its text; the text is copied into a
    // std::string before conf is released.
    const char* value = conf->asString(conf->getKey("Providers"));
    std::string providers = value != nullptr ? value : "";
    conf->release();
    return providers;
}

namespace {

// The Providers list's names in lower case, in order.
std::vector<std::string> ProviderNames(const std::string& providers) {
    // Commas and semicolons become blanks, so the stream splits on all three: "Remote,
    // Engine13;Loopback" gives remote, engine13, loopback.
    std::string list = providers;
    for (char& c : list)
        if (c == ',' || c == ';')
            c = ' ';
    std::istringstream names(list);
    std::vector<std::string> found;
    for (std::string name; names >> name;) {
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        found.push_back(name);
    }
    return found;
}

bool IsEngine(const std::string& lowerName) {
    // rfind from position 0 only matches at the start, so this is a prefix test: "engine13"
    // matches, "myengine" does not.
    return lowerName.rfind("engine", 0) == 0;
}

} // namespace

bool LocalPathsGoToAServer(const std::string& providers) {
    // The first name that is loopback or an engine decides; others such as remote are passed over.
    // "Engine13,Loopback" gives false, "Loopback,Engine13" true.
    for (const std::string& name : ProviderNames(providers)) {
        if (name == "loopback")
            return true;
        if (IsEngine(name))
            return false;
    }
    return false;
}

std::vector<std::string> EmbeddedEnginesFirst(const std::string& providers) {
    std::vector<std::string> engines;
    const std::vector<std::string> names = ProviderNames(providers);
    for (const std::string& name : names) {
        if (name == "loopback")
            break;
        if (IsEngine(name))
            engines.push_back("Engine" + name.substr(6));
    }
    return engines;
}

std::vector<std::string> EnginesThatDoNotLoad(const ClientLibrary& library,
                                              const std::vector<std::string>& engines) {
    if (library.fb_get_master_interface == nullptr)
        return {};
    auto* master = static_cast<Firebird::IMaster*>(library.fb_get_master_interface());
    Firebird::IPluginManager* plugins = master != nullptr ? master->getPluginManager() : nullptr;
    if (plugins == nullptr)
        return {};
    std::vector<std::string> missing;
    for (const std::string& engine : engines) {
        // A fresh status for each engine, disposed at the end of the pass, so one engine's error
        // does not mark the next.
        Firebird::IStatus* raw = master->getStatus();
        Firebird::CheckStatusWrapper status(raw);
        Firebird::IPluginSet* set = plugins->getPlugins(
            &status, Firebird::IPluginManager::TYPE_PROVIDER, engine.c_str(), nullptr);
        Firebird::IPluginBase* plugin = nullptr;
        // getPlugin is only asked when getPlugins returned a set without errors; otherwise the
        // engine counts as missing.
        if (set != nullptr && !(status.getState() & Firebird::IStatus::STATE_ERRORS))
            plugin = set->getPlugin(&status);
        // A plugin that loads is released at once: only whether it loads matters here.
        if (plugin != nullptr)
            plugins->releasePlugin(plugin);
        else
            missing.push_back(engine);
        if (set != nullptr)
            set->release();
        raw->dispose();
    }
    return missing;
}

} // namespace tarsel
