#pragma once

// Everything that decides who may do what with a file, read from one file and given to another:
// owner, group, mode, the access ACL and the extended attributes of the user and security
// namespaces. A default ACL only matters for what is created inside a folder and is never read.

#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace tarsel {

// The extended attribute in which the kernel keeps a file's access ACL.
inline constexpr const char* AccessAclName = "system.posix_acl_access";

struct FilePermissions {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0; // the 07777 bits; with an ACL the group bits show its mask
    // "system.posix_acl_access" as the kernel hands it out; none when the file has no ACL.
    std::optional<std::string> accessAcl;
    // The "user." and "security." attributes, name and value, in the order the kernel lists them.
    std::vector<std::pair<std::string, std::string>> attributes;
};

// Reads the permissions of the file at path (a symbolic link is followed). When any of them
// cannot be read, returns nothing and `failure` says which one, with the system's reason.
std::optional<FilePermissions> ReadPermissions(const std::string& path, std::string& failure);

// Gives the open file exactly these permissions: owner and group (changed only where they differ,
// so that an ordinary user can give its own file), the user attributes (others of that namespace
// removed), the security attributes that the process may set, the access ACL (or none) and the
// mode. Returns an empty text when the file got all of them, else which it could not get, in
// Polish with the system's reason, e.g. "lista ACL: Operation not permitted".
std::string GivePermissions(int fd, const FilePermissions& permissions);

// A user's name, or its number when it has none.
std::string UserName(uid_t uid);
// A user or group as texts name it: its name and number, or the number alone when it has no name.
std::string UserText(uid_t uid);
std::string GroupText(gid_t gid);
// A mode as four octal digits, e.g. "0640".
std::string ModeText(mode_t mode);

} // namespace tarsel
