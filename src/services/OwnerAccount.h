#pragma once

// Whose name a restore runs under. A restored database belongs to the user who restored it, so a
// restore that is to keep the original's owner must run under the owner's name.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarsel {

struct ClientLibrary;

// The attach lines ("user_name=", "password=") under which a restore keeps `owner`: the account
// of the settings when the engine reads its name as the owner's; otherwise the owner's name,
// written so that the engine reads it exactly, with the account's password, when the service
// manager accepts that (the embedded engine takes a name without a password, a server checks
// it). Empty when nothing works: a server would give the database to the account. Raises the
// service manager's error when it cannot be reached at all.
std::optional<std::vector<std::string>> RestoreParamsKeepingOwner(const ClientLibrary& library,
                                                                  const std::string& owner);

// The user name the engine reads from a name written in a parameter block: a name in double
// quotes exactly as written inside them (a doubled quote stands for one), a name in single
// quotes or without quotes in capitals when it is an SQL identifier (letters, digits, "_", "$")
// and as written otherwise. Empty for a quote that is never closed or text after the closing
// quote, which the engine refuses. Pure.
std::optional<std::string> EngineUserName(std::string_view written);

// `text` between two `quote` characters, each one inside doubled: an SQL identifier with '"', a
// string literal with '\''. Pure.
std::string InQuotes(const std::string& text, char quote);

// `name` as an SQL delimited identifier: in double quotes, each quote inside doubled. Pure.
std::string InDoubleQuotes(const std::string& name);

// The forms of `owner` for a restore's attach block, most likely first: the service manager reads
// the name once and hands it on to the restore, which reads it again, so the first form survives
// two readings; through a server the restore takes the identity the server checked, one reading.
// Names that need no quotes have one form, the name itself. Pure.
std::vector<std::string> OwnerNameForms(const std::string& owner);

} // namespace tarsel
