#pragma once

// A short service job on one database that the run asks for besides the backup and the restore:
// the engine's report of the header page (what "gstat -h" prints; the engine reads the file
// without attaching and without its file lock, so the run can ask for it while it holds the
// database locked against every engine).

#include "ServiceComponents.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tarsel {

// The counters the header page holds: the id of the last attachment and the number the next
// transaction will get.
struct HeaderCounters {
    std::int64_t lastAttachmentId = 0;
    std::int64_t nextTransaction = 0;
    // The settings and state the header holds, as the report words them: page buffers, the
    // attributes (forced writes, no reserve, shutdown mode, read only, physical backup state), the
    // sweep interval, the physical backup's difference file and the files a database laid out in
    // several continues in. Two reports of one database differ here exactly when one of them
    // changed.
    std::string settings;
};

// The counters from the service's text ("Next attachment ID", "Next transaction") and its
// settings lines; empty when either counter is missing or not a number.
std::optional<HeaderCounters> ParseHeaderCounters(const std::string& report);

// The statistics service's header action on one database.
class TIBDatabaseActionService : public TIBControlService {
public:
    using TIBControlService::TIBControlService;
    std::string DatabaseName;

    // db_stats with the database and the header-pages option.
    std::string BuildStartParams() const override;
};

// Runs the header action on `database` with the account of the service components and returns
// its counters. Raises the engine's error, or EIBClientError when the report lacks them.
HeaderCounters ReadHeaderCounters(const std::string& database);

} // namespace tarsel
