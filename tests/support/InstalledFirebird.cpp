/*
 * Finds the installed Firebird from the file that the client library's versioned link resolves to,
 * and derives from its series the folders and the security database that the tests borrow. Find
 * runs once, through Installed, which keeps the result. FirebirdProgram, MakeFirebirdRoot and
 * UseProgramsThatHonourTheRoot all read that kept record, so each of them throws the same
 * runtime_error when nothing is installed.
 */
#include "InstalledFirebird.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tarsel::test {

namespace fs = std::filesystem;

namespace {

const fs::path kLibraries = "/usr/lib/x86_64-linux-gnu";

InstalledFirebird Find() {
    // libfbclient.so.2 -> libfbclient.so.4.0.5
    std::error_code error;
    const std::string file =
        fs::canonical(kLibraries / "libfbclient.so.2", error).filename().string();
    const std::string prefix = "libfbclient.so.";
    const auto firstDot = file.find('.', prefix.size());
    const auto secondDot = firstDot == std::string::npos ? firstDot : file.find('.', firstDot + 1);
    // A failed canonical sets error and leaves the name empty, which the prefix test also refuses;
    // a name with fewer than two dots after the prefix is refused as well.
    if (error || file.rfind(prefix, 0) != 0 || secondDot == std::string::npos)
        throw std::runtime_error("no versioned libfbclient.so.2 in " + kLibraries.string());
    InstalledFirebird installed;
    // The prefix is 15 characters, so in "libfbclient.so.4.0.5" the first dot is at 16 and the
    // second at 18; that gives the three characters "4.0", from which stoi reads the major 4.
    installed.series = file.substr(prefix.size(), secondDot - prefix.size());
    installed.major = std::stoi(installed.series);
    installed.root = kLibraries / "firebird" / installed.series;
    installed.securityDb =
        fs::path("/var/lib/firebird") / installed.series / "system" / installed.SecurityFileName();
    installed.tools = fs::path("/usr/lib/firebird") / installed.series / "bin";
    return installed;
}

} // namespace

std::string InstalledFirebird::SecurityFileName() const {
    return "security" + std::to_string(major) + ".fdb";
}

const InstalledFirebird& Installed() {
    // A function-local static, so Find runs on first use only; if it throws, the next call tries
    // again.
    static const InstalledFirebird installed = Find();
    return installed;
}

fs::path FirebirdProgram(const std::string& name, const fs::path& fallback) {
    const fs::path program = Installed().tools / name;
    std::error_code error;
    // A check that fails counts as absent, so the fallback comes back instead of an error.
    return fs::exists(program, error) ? program : fallback;
}

void MakeFirebirdRoot(const fs::path& root, const std::string& firebirdConf) {
    const fs::path installed = Installed().root;
    fs::create_directories(root);
    // create_symlink throws when an entry of that name already exists, so the root must not
    // already hold these entries.
    for (const char* part : {"plugins", "intl", "firebird.msg", "lib", "UDF"})
        fs::create_symlink(installed / part, root / part);
    // The installed plugins.conf with its folder spelt out, then every installed module under its
    // own name (the engine's default entries would name it through this root).
    std::ifstream in(installed / "plugins.conf");
    std::string conf(std::istreambuf_iterator<char>(in), {});
    const std::string folder = "$(dir_plugins)", plugins = (installed / "plugins").string();
    for (auto at = conf.find(folder); at != std::string::npos; at = conf.find(folder, at))
        conf.replace(at, folder.size(), plugins);
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(installed / "plugins", error)) {
        const std::string file = entry.path().filename().string();
        if (file.rfind("lib", 0) != 0 || entry.path().extension() != ".so")
            continue;
        // The name drops the lib prefix and the extension, so libX.so gives X; a module already
        // declared with exactly this spacing is not declared again.
        const std::string name = entry.path().stem().string().substr(3);
        if (conf.find("Plugin = " + name + " ") == std::string::npos)
            conf += "\nPlugin = " + name + " {\n\tModule = " + plugins + "/" + name + "\n}\n";
    }
    std::ofstream(root / "plugins.conf") << conf;
    std::ofstream(root / "firebird.conf") << firebirdConf;
}

void UseProgramsThatHonourTheRoot() {
    std::error_code error;
    if (!fs::is_directory(Installed().tools, error))
        return;
    const char* path = std::getenv("PATH");
    const std::string tools = Installed().tools.string();
    const std::string current = path != nullptr ? path : "/usr/bin:/bin";
    // Prepends only when the tools are not already first, so repeated calls leave PATH as it is;
    // an unset PATH is taken as /usr/bin:/bin.
    if (current.rfind(tools + ":", 0) != 0)
        ::setenv("PATH", (tools + ":" + current).c_str(), 1);
}

} // namespace tarsel::test
