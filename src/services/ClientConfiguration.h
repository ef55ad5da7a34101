#pragma once

// What the client library's own configuration says about where a database is served from, read
// through the library (its FIREBIRD root, or the system's), without attaching anything.

#include <string>
#include <vector>

namespace tarsel {

struct ClientLibrary;

// The client's Providers setting as the library reads it; empty when the library can't tell.
std::string ConfiguredProviders(const ClientLibrary& library);

// Whether a database named by a local path is served by a server of this machine: the Loopback
// provider comes before any embedded engine ("Engine12", "Engine13", ...) in the list. An empty
// list is the library's default, which opens a local file in this process. Pure.
bool LocalPathsGoToAServer(const std::string& providers);

// The embedded engines ("Engine12", "Engine13", ...) that the Providers list names first, before
// any server, in its order. Pure.
std::vector<std::string> EmbeddedEnginesFirst(const std::string& providers);

// Those of `engines` that the client library can't load as providers (a module missing, or one that
// fails to load): with them the client hands a local database on to the next provider, a server of
// this machine, whose refusal of the login then hides the cause.
std::vector<std::string> EnginesThatDoNotLoad(const ClientLibrary& library,
                                              const std::vector<std::string>& engines);

} // namespace tarsel
