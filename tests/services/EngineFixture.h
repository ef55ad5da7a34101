#pragma once

// Helpers for tests against the real engine of the client library.

#include "support/Isql.h"
#include "support/TempFolder.h"

#include "services/ServiceComponents.h"

#include <string>

namespace tarsel::testing {

using test::CreateSmallDatabase;
using test::TempFolder;

// Attach, start, poll until the job ends while reading its output, detach on every way out.
// Returns the job's output; raises the job's error.
std::string RunJob(TIBControlService& service);

} // namespace tarsel::testing
