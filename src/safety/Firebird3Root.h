#pragma once

// Where Firebird 3's engine lies on a Debian 13 system, and whether a child process of the run may
// be given it as its configuration root (see DiskFormatMove.h). The root decides what code the
// child loads (firebird.conf's Providers, plugins.conf, the plugins and character sets), so it
// is trusted by owner, as OpenSSH trusts authorized_keys: every folder on the way to each file
// that decides it, every link followed and the file itself must be root's and writable by nobody
// else. Debian installs it as "<the client library's folder>/firebird/3.0", which is how Debian's
// own wrappers (gbak --fb-ver 3.0) find it.

#include <optional>
#include <string>

namespace tarsel {

// Firebird 3's root beside the client library at `libraryPath` (links followed): the folder
// "firebird/3.0" in the library's folder. Pure.
std::string Firebird3RootBeside(const std::string& libraryPath);

// The files of the root the child's engine reads or loads, relative to it.
inline constexpr const char* Firebird3RootFiles[] = {"firebird.conf", "plugins.conf",
                                                     "plugins/libEngine12.so", "intl/fbintl.conf",
                                                     "intl/libfbintl.so"};

// Why the root at `root` can't be used, in Polish: a file missing (then Firebird 3's engine is
// not installed) or a folder, link or file on the way that is not root's or that others may
// write. Nothing when the child may be given it. `missing` tells the first case from the others.
std::optional<std::string> Firebird3RootRefusal(const std::string& root, bool& missing);

} // namespace tarsel
