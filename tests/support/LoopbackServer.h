#pragma once

// A private Firebird server on loopback for tests that need a real server: its own configuration
// root, security database, port and lock folder, all inside a test's temporary folder. The client
// library of the test process is pointed at it through the FIREBIRD root, as a user would.

#include "TempFolder.h"

#include <string>
#include <sys/types.h>

namespace tarsel::test {

// The password the server's SYSDBA gets.
inline constexpr const char* kServerPassword = "tarselT1";

class LoopbackServer {
public:
    // Empty when the server runs; otherwise why it could not be started. `databases` is added to
    // the server's databases.conf (aliases and their own settings), `settings` to its
    // firebird.conf.
    std::string Start(const TempFolder& folder, const std::string& databases = "",
                      const std::string& settings = "");
    // The server ignores SIGTERM; it keeps nothing that a kill could lose here.
    ~LoopbackServer();
    int Port() const { return port_; }
    // The server's configuration root and lock folder, as FIREBIRD=... FIREBIRD_LOCK=... for a
    // command line: a tool run with them embedded reads the server's settings.
    const std::string& Environment() const { return environment_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string environment_;
};

// Makes a client configuration root in the folder whose only provider is the server, and points
// FIREBIRD at it. The client library reads it once, when it is loaded: call before the first use.
void UseServerOnly(const TempFolder& folder, const LoopbackServer& server);

} // namespace tarsel::test
