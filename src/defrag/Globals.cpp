/*
 * Storage for the shared run values; strings start empty, flags false.
 */
#include "Globals.h"

namespace tarsel {

std::string DbFileName;
std::string BackupFileName;
std::string CopyFileName;
bool AutoStart = false;
bool MakeCopy = false;
bool MoveFormat = false;

} // namespace tarsel
