#include "Errors.h"

#include <utility>

namespace tarsel {

// Not inlined, so that the return address points into the code that raised the error.
__attribute__((noinline)) Exception::Exception(std::string message)
    : message_(std::move(message)), raiseAddress_(__builtin_return_address(0)) {}

void Exception::ReplaceInMessage(const std::string& from, const std::string& to) {
    if (from.empty())
        return;
    for (std::size_t at = message_.find(from); at != std::string::npos;
         at = message_.find(from, at + to.size()))
        message_.replace(at, from.size(), to);
}

__attribute__((noinline)) EIBError::EIBError(std::string message, long sqlCode, long ibErrorCode)
    : Exception(std::move(message)), sqlCode_(sqlCode), ibErrorCode_(ibErrorCode) {}

} // namespace tarsel
