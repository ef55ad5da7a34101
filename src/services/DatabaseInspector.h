#pragma once

// Reads a few facts of a database file through the client library, so that a restored file can
// be checked before it takes the place of the original.

#include <string>

namespace tarsel {

struct ClientLibrary;

struct DatabaseFacts {
    int shutdownMode = 0;   // mon$shutdown_mode: 0 online, 1 multi-user, 2 single-user, 3 full
    long activeIndexes = 0; // indexes that are not inactive
    int pageSize = 0;       // bytes per page
};

// Attaches to the database with the account of the service components (ISC_USER, ISC_PASSWORD),
// reads its facts and detaches. Raises EIBInterBaseError with the engine's text when the file
// cannot be attached or read.
DatabaseFacts InspectDatabase(const ClientLibrary& library, const std::string& path);

} // namespace tarsel
