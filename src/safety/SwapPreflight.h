#pragma once

// Before any work: can the swap at the end of a run put a new file in place of the database with
// every one of its permissions? The new file is made in the temporary folder or beside the
// database, must be given the database's owner, group and mode and is renamed over it; so the
// process must be able to give those, and to create and rename entries in the database's folder.
// A run that the swap would certainly refuse is refused at once instead of after the backup and
// restore. Where the answer depends on something this check can't see (a network or FUSE file
// system deciding by rules of its own, an ACL on the folder) it says nothing, and the swap's own
// checks decide as before.
//
// Through a server on this machine the restored file is made by the server's account, and when it
// is renamed into place (the run's folder on the database's mount: beside the database, see
// RunFolderPlace.h, or a temporary folder there) that account, not this process, is its owner: the
// check then judges what the server makes, and what this process may change of another account's
// file.
//
// Two more things stop a run before any work, though a swap could be tried. A file system that
// offers no rename that can't replace another file (no exchange of two names, no rename that
// never replaces, no hard links: exFAT or NTFS through FUSE, some network file systems): its only
// rename replaces whatever holds the name, so any way of putting the new file under the name
// leaves an instant in which another file moved there is destroyed; no check before the rename
// closes it. Such a database is refused with that reason (learnt by trying the calls in its
// folder, see RenameCallsIn), and the swap itself touches nothing there either (RenameOver). And
// a database file that a run left moved aside beside the database (or in its temporary folder):
// which file is the database is then the user's to say, and the text says where it lies.
//
// SwapObstacles is pure: the caller's ids and privileges and the file's and folder's state are
// its inputs, so that its rules can be tested by a table without root.

#include "ServerAccount.h"

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tarsel {

// The process as file-system permission checks see it.
struct Caller {
    uid_t uid = 0;                  // effective user
    gid_t gid = 0;                  // effective group
    std::vector<gid_t> groups;      // supplementary groups
    bool mayChown = false;          // CAP_CHOWN: any owner and group may be given
    bool mayOverrideAccess = false; // CAP_DAC_OVERRIDE: any folder may be written
    bool actsAsOwner = false;       // CAP_FOWNER: as the owner of every file (mode, ACL, sticky)

    static Caller OfThisProcess();
};

// A file or folder as far as the checks need it.
struct Entry {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
    bool hasAcl = false; // extended entries that may grant more than the mode shows
    bool locked = false; // immutable or append-only (chattr +i, +a): no rename touches it
    nlink_t links = 1;   // names the file has (hard links)
};

// The database (its symbolic links followed) and its folder.
struct SwapSite {
    std::string file;   // resolved path, for the texts
    std::string folder; // the folder that holds it
    Entry fileEntry;
    Entry folderEntry;
    // A file system whose permission rules are the kernel's own (ext4, XFS, btrfs, tmpfs, ...),
    // where ids and mode bits mean what they say.
    bool kernelRules = false;
    bool readOnly = false; // mounted read-only
    // The group a file gets where the swap makes the new one: a set-group-ID folder gives its own.
    gid_t newFileGroup = 0;
    // Why the file's permissions can't be read (the swap must carry them); empty when they can.
    std::string unreadable;
    // The account that makes the file renamed into place when it is not this process (a server's);
    // the new file is that account's, with the mode the server gives (kServerFileMode).
    std::optional<uid_t> newFileOwner;
    // The file system offers only a rename that replaces whatever holds the name.
    bool onlyBlindRename = false;
    // Database files that ended runs left moved aside (Leftovers: DatabasesSetAsideByEndedRuns).
    std::vector<std::string> setAside;
};

// The mode Firebird gives a database file it creates, whatever its umask.
inline constexpr mode_t kServerFileMode = 0660;

enum class SwapObstacle {
    ReadOnlyFileSystem,
    Locked,            // the file or its folder is immutable or append-only
    FolderNotWritable, // no write and search permission in the folder
    StickyFolder,      // sticky folder, the file another user's
    OwnerNotGiven,     // the file belongs to another user
    GroupNotGiven,     // the file's group is not one of the process's
    PermissionsUnreadable,
    // The file has more names than one (hard links): the swap gives one name the new file and the
    // others keep the old one, so one database would silently become two.
    HardLinks,
    // A server makes the new file with its own mode and no ACL, which only its account (or root)
    // may change to the original's.
    ModeNotGiven,
    OnlyBlindRename, // no rename that can't replace another file (see the top of this header)
    SetAsideLeft,    // a run left a database file moved aside
};

// What certainly stands in the way of the swap, in the order of the texts; empty when nothing
// does or the check can't be sure.
std::vector<SwapObstacle> SwapObstacles(const Caller& caller, const SwapSite& site);

// The failure text: what the run will not do, then each reason with what to do about it.
std::string SwapRefusalText(const std::vector<SwapObstacle>& obstacles, const SwapSite& site,
                            const Caller& caller);

// Who makes the restored file: this process (the embedded engine), a server whose account is
// learnt only by the run's first look (owner, group and mode are judged then, with `server`), or
// a server of a known account.
struct NewFileMaker {
    bool serverNotKnownYet = false;
    std::optional<ServerAccount> server;
    // Only what depends on the maker (owner, group, mode): the rest was judged before the first
    // look, and the run's own name of the database is a second name of it since.
    bool makerOnly = false;
};

// Reads the caller and the site of the database (and of the temporary folder, which decides where
// the new file is made) and returns the failure text when the swap could not be done; nothing when
// it could or when the check can't be sure.
std::optional<std::string> SwapRefusal(const std::string& database,
                                       const std::string& temporaryFolder,
                                       const NewFileMaker& maker = {});

} // namespace tarsel
