#pragma once

// The installed Firebird that the client library of the tests belongs to. Debian 12 has 3.0;
// Debian 13 has 4.0 and may have 3.0's engine beside, which 4.0's client library does not load,
// so the series is taken from the client library's own file name.

#include <filesystem>
#include <string>

namespace tarsel::test {

struct InstalledFirebird {
    std::string series;               // "3.0", "4.0"
    int major = 0;                    // 3, 4
    std::filesystem::path root;       // plugins, messages and the default configuration
    std::filesystem::path securityDb; // the installed security database
    // The programs themselves: Debian 13's isql-fb, gfix, ... and /usr/sbin/firebird are wrappers
    // that point FIREBIRD at the installed root, whatever the caller set. Absent on Debian 12,
    // whose tools are the programs.
    std::filesystem::path tools;
    std::string SecurityFileName() const; // "security3.fdb", as the installed one is named
};

// Raises std::runtime_error when no client library is installed.
const InstalledFirebird& Installed();

// The program `name` that honours FIREBIRD: the one behind Debian 13's wrapper, else `fallback`.
std::filesystem::path FirebirdProgram(const std::string& name,
                                      const std::filesystem::path& fallback);

// Makes a configuration root that borrows the installed plugins and messages, with the given
// firebird.conf. Firebird 4 loads a plugin only under its real path, so the plugins' modules are
// named by their installed paths (plugins.conf) rather than reached through a link.
void MakeFirebirdRoot(const std::filesystem::path& root, const std::string& firebirdConf);

// Puts the programs themselves first in PATH, so that every isql-fb, gfix or nbackup that a test
// starts uses the root its FIREBIRD names. Called where a test sets FIREBIRD.
void UseProgramsThatHonourTheRoot();

} // namespace tarsel::test
