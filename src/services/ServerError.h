#pragma once

#include <cstdint>

namespace tarsel {

struct ClientLibrary;

// Turns a failed call's status vector into EIBInterBaseError (EIBInterBaseRoleError for SQL code
// -551): the library's message texts joined by CR LF, without a final ".".
[[noreturn]] void RaiseStatusError(const ClientLibrary& library, const std::intptr_t* status);

} // namespace tarsel
