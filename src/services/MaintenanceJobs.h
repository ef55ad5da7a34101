#pragma once

// Short service jobs on one database that the run asks for besides the backup and the restore:
// the engine's report of the header page (what "gstat -h" prints; the engine reads the file
// without attaching and without its file lock, so the run can ask for it while it holds the
// database locked against every engine) and a sweep.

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
};

// The counters from the service's text ("Next attachment ID", "Next transaction"); empty when
// either is missing or not a number.
std::optional<HeaderCounters> ParseHeaderCounters(const std::string& report);

// One service action on one database with an options word.
class TIBDatabaseActionService : public TIBControlService {
public:
    enum class Action { HeaderPages, Sweep };
    using TIBControlService::TIBControlService;
    Action Job = Action::HeaderPages;
    std::string DatabaseName;

    // The action (db_stats with the header-pages option, or repair with the sweep option) with
    // the database.
    std::string BuildStartParams() const override;
};

// Runs the header action on `database` with the account of the service components and returns
// its counters. Raises the engine's error, or EIBClientError when the report lacks them.
HeaderCounters ReadHeaderCounters(const std::string& database);

// Sweeps `database` with the account of the service components and waits for the end. Raises the
// engine's error.
void SweepDatabase(const std::string& database);

} // namespace tarsel
