#pragma once

// Helpers for tests against the real engine of the client library.

#include "support/TempFolder.h"

#include "services/ServiceComponents.h"

#include <string>

namespace tarsel::testing {

using test::TempFolder;

// Creates a small database (a table with a primary key and a second index, a few rows) with
// isql-fb; returns false when that fails.
bool CreateDatabase(const std::string& path, int pageSize);

// Attach, start, poll until the job ends while reading its output, detach on every way out.
// Returns the job's output; raises the job's error.
std::string RunJob(TIBControlService& service);

} // namespace tarsel::testing
