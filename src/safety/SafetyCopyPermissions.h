#pragma once

// Who the safety copy belongs to and who may read it. Root and the database's owner give the copy
// exactly the database's permissions (FilePermissions). Any other runner (on Debian, an
// administrator in the group `firebird` copying the server's `firebird:firebird 0660` database)
// may not give a file away, but could read the database, or it could not copy it: its copy stays
// its own, with the database's group, mode, attributes and ACL, and one more ACL entry gives the
// database's owner what the database's owner bits gave it. The copy is then readable by whom the
// database is, and by the one who made it, who could read the database anyway.
// Decided before anything is copied: a runner outside the database's group can't give the copy
// that group, and is refused at once.

#include "FilePermissions.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace tarsel {

// The permissions the copy of a database with `database`'s gets when `runner` makes it. Pure.
FilePermissions SafetyCopyPermissions(const FilePermissions& database, uid_t runner);

// Why `runner`, a member of `runnerGroups` (its own group among them), can't give its copy those
// permissions, in Polish; empty when it can. Pure.
std::string SafetyCopyPermissionsRefusal(const FilePermissions& database, uid_t runner,
                                         const std::vector<gid_t>& runnerGroups);

// This process's effective user and every group it is in.
uid_t Runner();
std::vector<gid_t> RunnersGroups();

} // namespace tarsel
