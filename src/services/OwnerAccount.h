#pragma once

// Whose name a restore runs under. A restored database belongs to the user who restored it, so a
// restore that is to keep the original's owner must run under the owner's name.

#include <optional>
#include <string>
#include <vector>

namespace tarsel {

struct ClientLibrary;

// The attach lines ("user_name=", "password=") under which a restore keeps `owner`: the account
// of the settings when it is the owner; otherwise the owner's name with the account's password,
// when the service manager accepts that (the embedded engine takes a name without a password,
// a server checks it). Empty when neither works: a server would give the database to the
// account. Raises the service manager's error when it cannot be reached at all.
std::optional<std::vector<std::string>> RestoreParamsKeepingOwner(const ClientLibrary& library,
                                                                  const std::string& owner);

// Whether two user names name the same user: unquoted names are kept in capitals by the engine,
// but an account may be written in any case.
bool SameUser(const std::string& a, const std::string& b);

} // namespace tarsel
