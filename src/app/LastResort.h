#pragma once

#include <cstdint>
#include <string>

namespace tarsel {

class Exception;

// The module that holds a code address and the address's offset from the module's load address.
struct CodeLocation {
    std::string moduleFileName; // without folder
    std::uintptr_t offset = 0;
};
CodeLocation LocateCode(const void* address);

// "Exception <class> in module <module> at <offset as 8 upper-case hex digits>.\r\n<message>"
// then "." unless the message is empty or already ends in one, then "\r\n"; cut after 1023
// characters (never inside a UTF-8 character).
std::string LastResortText(const std::string& className, const std::string& moduleFileName,
                           std::uintptr_t offset, const std::string& message);

// The text for an error that escaped every window event, with the error's plain Polish sentence
// (PlainCause), when it has one, ahead of its message; without it for a run without a display,
// which writes that sentence first, on a line of its own (WritePlainCauseFirst).
std::string LastResortText(const Exception& error, bool withPlainCause = true);

} // namespace tarsel
