#pragma once

// A private Firebird server on loopback for tests that need a real server: its own configuration
// root, security database, port and lock folder, all inside a test's temporary folder. The client
// library of the test process is pointed at it through the FIREBIRD root, as a user would.
// Like Debian's own server it runs as the account `firebird` (when the test runs as root): what it
// writes (a backup stream, a restored database) is that account's, and it reaches only what that
// account may. The test's folder is opened to the account by an ACL entry (existing files and,
// as a default entry, what is made there later).

#include "TempFolder.h"

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <utility>

namespace tarsel::test {

// The password the server's SYSDBA gets.
inline constexpr const char* kServerPassword = "tarselT1";

class LoopbackServer {
public:
    // The server runs as this account; empty: as the test process itself (the default where the
    // test is not root, which alone may start it as another account).
    explicit LoopbackServer(std::string account = DefaultAccount())
        : account_(std::move(account)) {}
    // `firebird` for root where the account exists, else none.
    static std::string DefaultAccount();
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
    // The account the server runs as (empty: the test's own).
    const std::string& Account() const { return account_; }
    // Lets the server's account through a folder of the test's (search only), as a temporary
    // folder on the way to a run's own folder is for a real server. Empty, or why not.
    std::string LetThrough(const std::string& folder) const;

private:
    std::string account_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::string environment_;
    std::filesystem::path logs_; // the test's folder, where the set-up's commands write
};

// Makes a client configuration root in the folder whose only provider is the server, and points
// FIREBIRD at it. The client library reads it once, when it is loaded: call before the first use.
void UseServerOnly(const TempFolder& folder, const LoopbackServer& server);

} // namespace tarsel::test
