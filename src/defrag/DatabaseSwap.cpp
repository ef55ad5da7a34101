#include "DatabaseSwap.h"

#include "FileCopy.h"
#include "FileFunctions.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarsel {

namespace {

std::string ResolvedPath(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// Same owner, group and mode as the original, set before the file becomes visible under its name.
bool TakeOverAttributes(int fd, const struct stat& original) {
    struct stat current {};
    if (::fstat(fd, &current) != 0)
        return false;
    if ((current.st_uid != original.st_uid || current.st_gid != original.st_gid) &&
        ::fchown(fd, original.st_uid, original.st_gid) != 0)
        return false;
    return ::fchmod(fd, original.st_mode & 07777) == 0;
}

} // namespace

bool ReplaceDatabase(const std::string& restoredFile, const std::string& databaseFile) {
    const std::string target = ResolvedPath(databaseFile);
    struct stat original {};
    struct stat targetFolder {};
    if (target.empty() || ::stat(target.c_str(), &original) != 0 ||
        ::stat(FolderOf(target).c_str(), &targetFolder) != 0)
        return false;

    FileHandle restored(::open(restoredFile.c_str(), O_RDWR | O_CLOEXEC));
    struct stat restoredState {};
    if (!restored.valid() || ::fsync(restored.get()) != 0 ||
        ::fstat(restored.get(), &restoredState) != 0)
        return false;

    if (restoredState.st_dev == targetFolder.st_dev) {
        if (!TakeOverAttributes(restored.get(), original) || !restored.close() ||
            ::rename(restoredFile.c_str(), target.c_str()) != 0)
            return false;
        SyncFolder(FolderOf(target));
        return true;
    }
    const Owner owner{original.st_uid, original.st_gid};
    return WriteBesideAndRename(restored.get(), target, original.st_mode & 07777, &owner);
}

} // namespace tarsel
