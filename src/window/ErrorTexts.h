#pragma once

#include <string>

namespace tarsel {

// The window error display's text: a "." is appended when the message's last character sorts
// after "." (so "!", ")", "," and a blank stay as they are).
std::string WindowErrorText(const std::string& message);

} // namespace tarsel
