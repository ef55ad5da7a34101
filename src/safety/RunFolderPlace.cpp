#include "RunFolderPlace.h"

#include "FileFunctions.h"
#include "FilePermissions.h"

#include <cerrno>
#include <cstdint>
#include <sys/xattr.h>
#include <unistd.h>

namespace tarsel {

namespace {

constexpr const char* DefaultAclName = "system.posix_acl_default";

// The kernel's stored ACL: a version of 4 bytes, then entries of a tag (2 bytes), permissions
// (2) and an id (4), little-endian.
constexpr std::uint32_t AclVersion = 2;
constexpr std::size_t AclEntrySize = 8;
enum AclTag : std::uint16_t {
    UserObj = 0x01,
    User = 0x02,
    GroupObj = 0x04,
    Group = 0x08,
    Mask = 0x10,
    Other = 0x20
};
constexpr unsigned MayWrite = 02;

std::uint32_t LittleEndian(const std::string& bytes, std::size_t at, std::size_t size) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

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
    const std::string& acl = step.acl;
    if (acl.size() < 4 || (acl.size() - 4) % AclEntrySize != 0 ||
        LittleEndian(acl, 0, 4) != AclVersion)
        return true;
    unsigned mask = 07;
    for (std::size_t at = 4; at < acl.size(); at += AclEntrySize)
        if (LittleEndian(acl, at, 2) == Mask)
            mask = LittleEndian(acl, at + 2, 2);
    for (std::size_t at = 4; at < acl.size(); at += AclEntrySize) {
        const auto tag = LittleEndian(acl, at, 2);
        const unsigned permissions = LittleEndian(acl, at + 2, 2);
        const auto id = LittleEndian(acl, at + 4, 4);
        const bool writes =
            (permissions & (tag == UserObj || tag == Other ? 07 : mask) & MayWrite) != 0;
        if (tag == Mask || tag == UserObj || !writes)
            continue;
        if ((tag == User && !trustedUser(static_cast<uid_t>(id))) ||
            (tag == GroupObj && !groupReads(step.group)) ||
            (tag == Group && !groupReads(static_cast<gid_t>(id))) || (tag == Other && !othersRead))
            return true;
        if (tag != User && tag != GroupObj && tag != Group && tag != Other)
            return true;
    }
    return false;
}

RunFolderPlace PlaceOfRunFolder(const std::string& temporaryFolder, const std::string& database,
                                const std::optional<ServerAccount>& server) {
    const RunFolderPlace temporary{temporaryFolder, false};
    struct stat file {};
    if (!server || database.empty() || database.front() != '/' ||
        ::stat(database.c_str(), &file) != 0)
        return temporary;
    const std::string folder = FolderOf(database);
    const uid_t runner = ::geteuid();
    const DatabaseReaders readers{file.st_uid, file.st_gid, file.st_mode,
                                  !AccessAcl(database).empty()};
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
    return {folder == "/" ? folder : folder + "/", true};
}

bool DropInheritedDefaultAcl(int folder) {
    return ::fremovexattr(folder, DefaultAclName) == 0 || errno == ENODATA || errno == ENOTSUP ||
           errno == EOPNOTSUPP;
}

} // namespace tarsel
