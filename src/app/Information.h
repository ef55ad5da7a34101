#pragma once

// "tarsel --help" and "tarsel --version", as every command on the system answers them. The first
// argument is always the database's name, so they count only as the one argument there is, and
// only while no file of that name exists: a database called "--help" is still compacted.

#include <functional>
#include <string>
#include <vector>

namespace tarsel {

enum class InformationRequest { None, Usage, Version };

// `exists` answers whether an entry of that name exists (a dangling link included).
InformationRequest AskedForInformation(const std::vector<std::string>& arguments,
                                       const std::function<bool(const std::string&)>& exists);

// The usage: the manual page's synopsis and options, in Polish.
extern const char* const UsageText;
// "tarsel <version>" and the licence.
std::string VersionText();

// True for any directory entry of that name, a dangling link included.
bool EntryExists(const std::string& path);

} // namespace tarsel
