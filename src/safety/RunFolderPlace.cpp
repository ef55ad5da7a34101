/*
 * Decides where a run through a server puts its run folder: beside the database, or in the
 * temporary folder. PlaceOfRunFolder checks each step on the way to the database's folder with
 * OthersMayRedirect, through FirstUntrustedOnTheWay. A step passes when every account able to
 * redirect it is trusted, or could already read the database and so gains nothing.
 * DropInheritedDefaultAcl clears the default ACL that a new folder picks up from its parent.
 */
#include "RunFolderPlace.h"

#include "AccessAcl.h"
#include "FileFunctions.h"
#include "FilePermissions.h"

#include <cerrno>
#include <cstdint>
#include <sys/xattr.h>
#include <unistd.h>

namespace tarsel {

namespace {

constexpr const char* DefaultAclName = "system.posix_acl_default";

// The write bit of an ACL entry's rwx permissions (r 4, w 2, x 1).
constexpr unsigned MayWrite = 02;

// Returns the raw access-ACL attribute. It is empty when the path has none or the read fails for
// any reason other than ERANGE.
std::string AccessAcl(const std::string& path) {
    char acl[1024];
    const ssize_t size = ::getxattr(path.c_str(), AccessAclName, acl, sizeof acl);
    if (size > 0)
        return std::string(acl, static_cast<std::size_t>(size));
    // One too long to read whole is one that can't be judged: it counts against the folder.
    return size < 0 && errno == ERANGE ? std::string("?") : std::string();
}

} // namespace

bool OthersMayRedirect(const WayStep& step, const DatabaseReaders& database, uid_t runner,
                       uid_t server) {
    const auto trustedUser = [&](uid_t uid) {
        return uid == 0 || uid == runner || uid == server || uid == database.owner;
    };
    // With an ACL on the database, its mode bits don't show who reads it, so no group or others
    // count as readers then.
    const bool othersRead = !database.acl && (database.mode & S_IROTH) != 0;
    const auto groupReads = [&](gid_t gid) {
        return othersRead || (!database.acl && gid == database.group && (database.mode & S_IRGRP));
    };
    if (!trustedUser(step.owner))
        return true;
    // A link's owner alone may point it elsewhere; in a sticky folder only an entry's owner (and
    // the folder's) may rename it.
    if (step.link || (step.mode & S_ISVTX) != 0)
        return false;
    if (step.acl.empty())
        return ((step.mode & S_IWGRP) != 0 && !groupReads(step.group)) ||
               ((step.mode & S_IWOTH) != 0 && !othersRead);
    const std::optional<std::vector<AclEntry>> entries = ParseAcl(step.acl);
    if (!entries)
        return true;
    // Without a mask entry the mask is rwx. A mask limits named users, named groups and the owning
    // group, but not the owner or others.
    unsigned mask = 07;
    for (const AclEntry& entry : *entries)
        if (entry.tag == AclTag::Mask)
            mask = entry.permissions;
    for (const AclEntry& entry : *entries) {
        const bool unmasked = entry.tag == AclTag::Owner || entry.tag == AclTag::Others;
        const bool writes = (entry.permissions & (unmasked ? 07 : mask) & MayWrite) != 0;
        // The owner was already found trusted above, so its entry is skipped.
        if (entry.tag == AclTag::Mask || entry.tag == AclTag::Owner || !writes)
            continue;
        if ((entry.tag == AclTag::User && !trustedUser(static_cast<uid_t>(entry.id))) ||
            (entry.tag == AclTag::OwningGroup && !groupReads(step.group)) ||
            (entry.tag == AclTag::Group && !groupReads(static_cast<gid_t>(entry.id))) ||
            (entry.tag == AclTag::Others && !othersRead))
            return true;
    }
    return false;
}

RunFolderPlace PlaceOfRunFolder(const std::string& temporaryFolder, const std::string& database,
                                const std::optional<ServerAccount>& server) {
    const RunFolderPlace temporary{temporaryFolder, false};
    struct stat file {};
    // A missing server, an empty or relative database path, or a failed stat all leave the run
    // folder in the temporary folder.
    if (!server || database.empty() || database.front() != '/' ||
        ::stat(database.c_str(), &file) != 0)
        return temporary;
    const std::string folder = FolderOf(database);
    const uid_t runner = ::geteuid();
    const DatabaseReaders readers{file.st_uid, file.st_gid, file.st_mode,
                                  !AccessAcl(database).empty()};
    // Builds one checker for folders, which also reads each folder's ACL, and one for symbolic
    // links, where only the owner counts.
    const auto trusted = [&](bool link) {
        return [&, link](const std::string& path, const struct stat& info) {
            const WayStep step{info.st_uid, info.st_gid, info.st_mode, link,
                               link ? std::string() : AccessAcl(path)};
            return !OthersMayRedirect(step, readers, runner, server->uid);
        };
    };
    if (FirstUntrustedOnTheWay(folder, trusted(false), trusted(true)))
        return temporary;
    // The server's account is let in by an ACL entry, which a file system without ACLs can't take.
    if (MustLetIn(*server) && ::getxattr(folder.c_str(), AccessAclName, nullptr, 0) < 0 &&
        (errno == ENOTSUP || errno == EOPNOTSUPP))
        return temporary;
    // The root already ends in "/". The true marks the place as beside the database.
    return {folder == "/" ? folder : folder + "/", true};
}

bool DropInheritedDefaultAcl(int folder) {
    // A default ACL that isn't there (ENODATA) or a file system without extended attributes counts
    // as done; any other failure returns false.
    return ::fremovexattr(folder, DefaultAclName) == 0 || errno == ENODATA || errno == ENOTSUP ||
           errno == EOPNOTSUPP;
}

} // namespace tarsel
