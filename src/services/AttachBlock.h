#pragma once

#include <string>

namespace tarsel {

// Database parameter block with the account of the service components (ISC_USER, ISC_PASSWORD),
// one-byte lengths. Raises EIBClientError when a value does not fit. Holds the password: never
// log or show it.
std::string DatabaseAttachBlock();

} // namespace tarsel
