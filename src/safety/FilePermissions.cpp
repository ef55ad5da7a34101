#include "FilePermissions.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace tarsel {

namespace {

bool IsUserAttribute(const std::string& name) {
    return name.rfind("user.", 0) == 0;
}

bool IsSecurityAttribute(const std::string& name) {
    return name.rfind("security.", 0) == 0;
}

// A list or value whose size the kernel tells first; asked again when it grew in between.
template <class Call> std::optional<std::string> ReadSized(Call call) {
    for (;;) {
        const ssize_t size = call(nullptr, 0);
        if (size <= 0)
            return size == 0 ? std::optional<std::string>(std::string()) : std::nullopt;
        std::string buffer(static_cast<std::size_t>(size), '\0');
        const ssize_t got = call(buffer.data(), buffer.size());
        if (got >= 0) {
            buffer.resize(static_cast<std::size_t>(got));
            return buffer;
        }
        if (errno != ERANGE)
            return std::nullopt;
    }
}

// The names in a list from listxattr, which ends each with a zero byte.
std::vector<std::string> SplitNames(const std::string& list) {
    std::vector<std::string> names;
    for (std::size_t start = 0; start < list.size();) {
        const std::size_t end = list.find('\0', start);
        names.push_back(list.substr(start, end - start));
        start = end == std::string::npos ? list.size() : end + 1;
    }
    return names;
}

std::string WithReason(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

// The file system has no extended attributes at all, or none of this name.
bool NoSuchAttribute(int error) {
    return error == ENODATA || error == ENOTSUP;
}

std::string GiveAttributes(int fd, const FilePermissions& permissions) {
    const auto present =
        ReadSized([fd](char* list, std::size_t size) { return ::flistxattr(fd, list, size); });
    if (!present && errno != ENOTSUP)
        return WithReason("atrybuty rozszerzone", errno);
    for (const std::string& name : SplitNames(present.value_or(""))) {
        const bool original =
            std::any_of(permissions.attributes.begin(), permissions.attributes.end(),
                        [&](const auto& attribute) { return attribute.first == name; });
        if (IsUserAttribute(name) && !original && ::fremovexattr(fd, name.c_str()) != 0 &&
            errno != ENODATA)
            return WithReason("atrybut " + name, errno);
    }
    for (const auto& [name, value] : permissions.attributes) {
        if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) == 0)
            continue;
        // Security attributes are carried where the process may set them (as a rule: root).
        if (IsSecurityAttribute(name) && (errno == EPERM || errno == EACCES || errno == ENOTSUP))
            continue;
        return WithReason("atrybut " + name, errno);
    }
    return {};
}

std::string GiveAccessAcl(int fd, const FilePermissions& permissions) {
    if (permissions.accessAcl) {
        const std::string& acl = *permissions.accessAcl;
        if (::fsetxattr(fd, AccessAclName, acl.data(), acl.size(), 0) != 0)
            return WithReason("lista ACL", errno);
    } else if (::fremovexattr(fd, AccessAclName) != 0 && !NoSuchAttribute(errno)) {
        // One inherited from a default ACL of the folder the new file was made in.
        return WithReason("lista ACL", errno);
    }
    return {};
}

} // namespace

std::optional<FilePermissions> ReadPermissions(const std::string& path, std::string& failure) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        failure = WithReason("właściciel, grupa i tryb dostępu", errno);
        return std::nullopt;
    }
    FilePermissions permissions;
    permissions.uid = info.st_uid;
    permissions.gid = info.st_gid;
    permissions.mode = info.st_mode & 07777;

    const std::string& file = path;
    const auto names = ReadSized(
        [&](char* list, std::size_t size) { return ::listxattr(file.c_str(), list, size); });
    if (!names && errno != ENOTSUP) {
        failure = WithReason("atrybuty rozszerzone", errno);
        return std::nullopt;
    }
    for (const std::string& name : SplitNames(names.value_or(""))) {
        if (!IsUserAttribute(name) && !IsSecurityAttribute(name))
            continue;
        const auto value = ReadSized([&](char* buffer, std::size_t size) {
            return ::getxattr(file.c_str(), name.c_str(), buffer, size);
        });
        if (value) {
            permissions.attributes.emplace_back(name, *value);
        } else if (errno != ENODATA) {
            failure = WithReason("atrybut " + name, errno);
            return std::nullopt;
        }
    }
    const auto acl = ReadSized([&](char* buffer, std::size_t size) {
        return ::getxattr(file.c_str(), AccessAclName, buffer, size);
    });
    if (acl) {
        permissions.accessAcl = *acl;
    } else if (!NoSuchAttribute(errno)) {
        failure = WithReason("lista ACL", errno);
        return std::nullopt;
    }
    return permissions;
}

namespace {

// Whether the open file has every one of these permissions already: a file that another account
// made (a server's restored database) may need nothing that only its owner could give.
bool AlreadyHas(int fd, const FilePermissions& permissions) {
    std::string failure;
    std::optional<FilePermissions> current =
        ReadPermissions("/proc/self/fd/" + std::to_string(fd), failure);
    if (!current || current->uid != permissions.uid || current->gid != permissions.gid ||
        current->mode != permissions.mode || current->accessAcl != permissions.accessAcl)
        return false;
    std::vector<std::pair<std::string, std::string>> wanted = permissions.attributes;
    std::sort(wanted.begin(), wanted.end());
    std::sort(current->attributes.begin(), current->attributes.end());
    return current->attributes == wanted;
}

} // namespace

std::string GivePermissions(int fd, const FilePermissions& permissions) {
    if (AlreadyHas(fd, permissions))
        return {};
    struct stat current {};
    if (::fstat(fd, &current) != 0)
        return WithReason("właściciel, grupa i tryb dostępu", errno);
    if ((current.st_uid != permissions.uid || current.st_gid != permissions.gid) &&
        ::fchown(fd, permissions.uid, permissions.gid) != 0) {
        // Read before the account's name is looked up, which may set errno: the order in which
        // the arguments are evaluated is the compiler's (clang's differs from gcc's).
        const int error = errno;
        return WithReason(current.st_uid != permissions.uid
                              ? "właściciel " + UserText(permissions.uid)
                              : "grupa " + GroupText(permissions.gid),
                          error);
    }
    // Writable by its owner while the attributes are set, whatever mode the new file was made
    // with: it is not visible under the database's name yet.
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0)
        return WithReason("tryb dostępu " + ModeText(permissions.mode), errno);
    std::string notGiven = GiveAttributes(fd, permissions);
    if (notGiven.empty())
        notGiven = GiveAccessAcl(fd, permissions);
    if (!notGiven.empty())
        return notGiven;
    // With an ACL the mode's group bits are its mask, so this leaves the ACL as it was given.
    if (::fchmod(fd, permissions.mode) != 0 || ::fstat(fd, &current) != 0)
        return WithReason("tryb dostępu " + ModeText(permissions.mode), errno);
    // The system drops a set-group-ID bit silently for a group the process is not in.
    if ((current.st_mode & 07777) != permissions.mode)
        return "tryb dostępu " + ModeText(permissions.mode) + ": system nadał " +
               ModeText(current.st_mode & 07777);
    return {};
}

namespace {

std::optional<std::string> NameOfUser(uid_t uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found)
        return found->pw_name;
    return std::nullopt;
}

} // namespace

std::string UserName(uid_t uid) {
    return NameOfUser(uid).value_or(std::to_string(uid));
}

std::string UserText(uid_t uid) {
    const std::optional<std::string> name = NameOfUser(uid);
    return name ? *name + " (" + std::to_string(uid) + ")" : std::to_string(uid);
}

std::string ModeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    return text;
}

std::string GroupText(gid_t gid) {
    struct group entry {};
    struct group* found = nullptr;
    char buffer[4096];
    if (::getgrgid_r(gid, &entry, buffer, sizeof buffer, &found) == 0 && found)
        return std::string(found->gr_name) + " (" + std::to_string(gid) + ")";
    return std::to_string(gid);
}

} // namespace tarsel
