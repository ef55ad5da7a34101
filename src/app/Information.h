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

// The one line an interactive start without a display answers on standard error. A database's
// name begins the line as in every text of a run; a first argument that is no file but looks like
// an option (or an option where the name belongs) is answered as what it is, since no window
// would have shown it. `database` is the name the window would have been given;
// `unavailableDisplay` the display that was set but could not be opened ("DISPLAY=:9"), empty
// when none was set.
std::string NoWindowText(const std::vector<std::string>& arguments, const std::string& database,
                         const std::string& unavailableDisplay,
                         const std::function<bool(const std::string&)>& exists);

// True for any directory entry of that name, a dangling link included.
bool EntryExists(const std::string& path);

} // namespace tarsel
