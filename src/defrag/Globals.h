#pragma once

#include <string>

namespace tarsel {

// Process-wide values shared by start-up and the run; they live until the process ends.
extern std::string DbFileName;     // the database the current or last run works on
extern std::string BackupFileName; // the latest run's temporary backup file
extern std::string CopyFileName;   // the latest safety copy
extern bool AutoStart;             // "/A": run at once, close after a success
extern bool MakeCopy;              // "/B": tick the safety-copy option
// "/U": the run moves a Firebird 3 database to the installed Firebird 4's format
// (safety/DiskFormatMove.h) instead of compacting it.
extern bool MoveFormat;

} // namespace tarsel
