#include "Errors.h"

#include <utility>

namespace tarsel {

// Not inlined, so that the return address points into the code that raised the error.
__attribute__((noinline)) Exception::Exception(std::string message)
    : message_(std::move(message)), raiseAddress_(__builtin_return_address(0)) {}

__attribute__((noinline)) EIBError::EIBError(std::string message, long sqlCode, long ibErrorCode)
    : Exception(std::move(message)), sqlCode_(sqlCode), ibErrorCode_(ibErrorCode) {}

} // namespace tarsel
