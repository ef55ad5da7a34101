#pragma once

#include <string>

namespace tarsel {

// Puts the restored database in place of the database file without ever writing into it: at every
// instant the database's path names either the untouched original or the complete restored file.
// The restored file is flushed; on the database's own file system it is renamed over the
// database, otherwise it is copied to a temporary name beside the database, flushed and renamed;
// then the database's folder is flushed. A symbolic link is followed, so the link stays a link and
// its target is replaced. The new file gets the original's owner, group and permission bits; when
// any step fails (those included) nothing is replaced and false is returned, errno telling why.
bool ReplaceDatabase(const std::string& restoredFile, const std::string& databaseFile);

} // namespace tarsel
