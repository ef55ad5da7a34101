#pragma once

// The installed Firebird that the client library of the tests belongs to. Debian 12 has 3.0;
// Debian 13 has 4.0 and may have 3.0's engine beside, which 4.0's client library does not load,
// so the series is taken from the client library's own file name.

#include <filesystem>
#include <string>

namespace tarsel::test {

struct InstalledFirebird {
    std::string series;                   // "3.0", "4.0"
    int major = 0;                        // 3, 4
    std::filesystem::path root;           // plugins, messages and the default configuration
    std::filesystem::path securityDb;     // the installed security database
    std::string SecurityFileName() const; // "security3.fdb", as the installed one is named
};

// Raises std::runtime_error when no client library is installed.
const InstalledFirebird& Installed();

} // namespace tarsel::test
