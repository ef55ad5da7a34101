#pragma once

// What the client library's own configuration says about where a database is served from, read
// through the library (its FIREBIRD root, or the system's), without attaching anything.

#include <string>

namespace tarsel {

struct ClientLibrary;

// The client's Providers setting as the library reads it; empty when the library can't tell.
std::string ConfiguredProviders(const ClientLibrary& library);

// Whether a database named by a local path is served by a server of this machine: the Loopback
// provider comes before any embedded engine ("Engine12", "Engine13", ...) in the list. An empty
// list is the library's default, which opens a local file in this process. Pure.
bool LocalPathsGoToAServer(const std::string& providers);

} // namespace tarsel
