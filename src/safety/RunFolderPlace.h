#pragma once

// Where the run's folder lives: the folder that holds the backup (the pipe the backup streams
// into, or the backup file) and the restored database until the swap.
//
// Without a server the run's own process writes both, and the folder is made in the user's
// temporary folder (TMPDIR, else /tmp), as every tool's temporary files are.
//
// Through a server, the server's process opens both by the path it is given, in its own mount
// namespace and as its own account. The temporary folder is then the wrong place: systemd's
// PrivateTmp gives a unit a /tmp of its own that the server never sees ("cannot open backup
// file"), and a session's TMPDIR may be a 0700 folder of the user's (libpam-tmpdir's /tmp/user/
// UID) that the server's account can't enter. The run's folder goes beside the database instead
// (".tarsel-run-XXXXXX" in the database's folder, made, locked and marked in one step like every
// folder of a run's, and let in to the server's account alone by an ACL entry, ServerAccount.h):
// - the server reaches that folder wherever it runs, since it opens the database there;
// - the restored file is made on the database's mount, so the swap is one rename, and needs no
//   room beyond the restored file where the database is: the room the swap needs anyway;
// - nothing is written into the server's own state folders, which belong to its package.
//
// A folder beside the database is trusted only as far as the accounts that may change its way:
// who may rename entries in a folder on the way (or re-point a link on it) could put a pipe of
// theirs under the run's names and read the backup stream. So the database's folder is taken
// only when every folder and link from "/" down to it may be changed by nobody but root, the
// runner, the server's account and the database's owner (each of whom may read the database
// anyway), or by the members of a group (or everyone) that may read the database anyway: a
// folder whose group may write without the sticky bit counts when the database's own mode lets
// that very group read it and the database has no ACL that could say otherwise; a folder's ACL is
// read entry by entry, each user and group it lets write judged the same way. Debian's data folder
// (firebird:firebird 0770) with its databases (firebird:firebird 0660) is such a place. Where the
// way is open to anyone else, the temporary folder is used as before, with its own checks
// (SharedTemporaryFolderRefusal, the server's account able to pass it); so is it where the
// database's file system takes no ACLs and the server's account must be let in.
//
// The database's folder may have a default ACL that would hand what the server creates in the
// run's folder to other accounts: the run's folder drops the default ACL it inherits before
// anything is made in it.
//
// Calling sequence: once the first look has learnt the server's account, PlaceOfRunFolder; the
// swap's pre-flight and the free-space check judge the place it gives; the folder is made there
// (MakeMarkedRunFolder with BesideRunFolderPrefix beside the database), DropInheritedDefaultAcl,
// then the pipe and LetServerIn.
//
// A run killed meanwhile leaves its folder beside the database; the next run on the database
// removes it by the same rules as one in the temporary folder (Leftovers.h), and a database set
// aside in it is shown to the user there.

#include "ServerAccount.h"

#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace tarsel {

struct RunFolderPlace {
    std::string parent; // the folder the run's folder is made in, ending in "/"
    bool besideDatabase = false;
};

// A folder or link on the way to the database's folder, as far as the rule needs it.
struct WayStep {
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;
    bool link = false;
    std::string acl; // a folder's access ACL as the kernel stores it; empty for none
};

// Who may read the database anyway: its owner, group, mode and whether an ACL decides more.
struct DatabaseReaders {
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;
    bool acl = false;
};

// Whether an account could redirect the run's files at `step` and so learn more than it may read
// of the database already: the step's owner is none of root, `runner`, `server` and the
// database's owner, or (a folder without the sticky bit) a user, group or everyone its mode or
// ACL lets write there is none of those accounts and may not read the database. An ACL that
// can't be read counts against the folder. Pure.
bool OthersMayRedirect(const WayStep& step, const DatabaseReaders& database, uid_t runner,
                       uid_t server);

// The place of the run's folder: beside the database at `database` (absolute, its folder's path
// as the server resolves it) when the run goes through `server` and the way to the database's
// folder passes OthersMayRedirect at every step; `temporaryFolder` otherwise.
RunFolderPlace PlaceOfRunFolder(const std::string& temporaryFolder, const std::string& database,
                                const std::optional<ServerAccount>& server);

// Drops the default ACL a folder just made inherited from its parent (none is fine); false, with
// errno, when it stays.
bool DropInheritedDefaultAcl(int folder);

} // namespace tarsel
