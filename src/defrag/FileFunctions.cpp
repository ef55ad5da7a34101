/*
 * Gathers the file-system helpers the run uses: choosing and creating temporary folders, copying a
 * database file beside its target, judging whether folders on a path may be changed by other
 * users, comparing mounts, and wording why a path is not a usable file. WriteSafetyCopy feeds
 * CopyDbFile, FirstSharedFolderOnTheWay feeds SharedTemporaryFolderRefusal, and FolderOf serves
 * several of them.
 */
#include "FileFunctions.h"

#include "DatabaseLock.h"
#include "FileCopy.h"
#include "Names.h"
#include "services/Errors.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace tarsel {

std::string GetTempDir() {
    const char* fromEnvironment = std::getenv("TMPDIR");
    std::string folder = (fromEnvironment && *fromEnvironment) ? fromEnvironment : "/tmp";
    // The result always ends in '/', so callers can append a name directly, as MakeRunFolder does.
    if (folder.back() != '/')
        folder += '/';
    return folder;
}

void EngineTemporaryFilesFollowTheRun() {
    const char* chosen = std::getenv("FIREBIRD_TMP");
    // An explicit FIREBIRD_TMP is kept; only an unset or empty one is pointed at the run's
    // temporary folder.
    if (chosen == nullptr || *chosen == '\0')
        ::setenv("FIREBIRD_TMP", GetTempDir().c_str(), 1);
}

std::int64_t FileSizeBytes(const std::string& fileName) {
    // The size is read through a database lock, held only for this call.
    return DatabaseLock::Acquire(fileName).Size();
}

bool CopyDbFile(const std::string& source, const std::string& target) {
    std::optional<BesideCopy> copy = WriteSafetyCopy(source, target);
    return copy && copy->RenameOnto();
}

std::optional<BesideCopy> WriteSafetyCopy(const std::string& source, const std::string& target) {
    struct stat targetState {};
    // A target that is a folder is refused with EISDIR before the source is opened; lstat means a
    // link to a folder is not refused here.
    if (::lstat(target.c_str(), &targetState) == 0 && S_ISDIR(targetState.st_mode)) {
        errno = EISDIR;
        return std::nullopt;
    }
    const FileHandle in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat sourceState {};
    if (!in.valid() || ::fstat(in.get(), &sourceState) != 0)
        return std::nullopt;
    // Only the permission, setuid, setgid and sticky bits are given to the new file, through the
    // callback run on its descriptor.
    const mode_t mode = sourceState.st_mode & 07777;
    return BesideCopy::Write(in.get(), target, [mode](int fd) { return ::fchmod(fd, mode) == 0; });
}

std::string MakeRunFolder(const std::string& parent) {
    std::string pattern = parent + "tarsel-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        const int error = errno;
        throw EOSError("Cannot create a temporary folder in \"" + FullPath(parent) + "\". " +
                       std::strerror(error));
    }
    return pattern + "/";
}

bool OthersMayReplaceEntries(uid_t owner, mode_t mode, uid_t runner) {
    // A folder owned by anyone but the runner or root counts as shared; otherwise group or world
    // write counts unless the sticky bit is set. For example, root's 01777 is not shared, but 0777
    // is.
    if (owner != runner && owner != 0)
        return true;
    return (mode & (S_IWGRP | S_IWOTH)) != 0 && (mode & S_ISVTX) == 0;
}

namespace {

// The first folder on the way to `path` (itself included) that others may change, as the path
// reads; a symbolic link on the way is judged by the folder it stands in.
std::optional<std::string> FirstSharedFolderOnTheWay(const std::string& path, uid_t runner) {
    // Each prefix ending before a '/' is tested, and then the whole path: for "/a/b" these are
    // "/a" and "/a/b", and the root itself is never tested.
    for (std::size_t end = 1; end <= path.size(); ++end) {
        if (end < path.size() && path[end] != '/')
            continue;
        const std::string prefix = path.substr(0, end);
        struct stat info {};
        if (::lstat(prefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
            OthersMayReplaceEntries(info.st_uid, info.st_mode, runner))
            return prefix;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> SharedTemporaryFolderRefusal(const std::string& folder) {
    const std::string given = FullPath(folder);
    char resolved[PATH_MAX];
    if (::realpath(given.c_str(), resolved) == nullptr)
        return std::nullopt;
    const uid_t runner = ::geteuid();
    // The resolved path is walked when the given one finds nothing, since a link can lead through
    // folders the given path does not name.
    std::optional<std::string> shared = FirstSharedFolderOnTheWay(given, runner);
    if (!shared)
        shared = FirstSharedFolderOnTheWay(resolved, runner);
    if (!shared)
        return std::nullopt;
    return std::string(RunTexts::SharedTemporaryFolder) + given +
           std::string(RunTexts::SharedTemporaryFolderMiddle) + *shared +
           std::string(RunTexts::SharedTemporaryFolderEnd);
}

bool OnOneMount(const std::string& path, const std::string& folder) {
    struct statx first {};
    struct statx second {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &first) != 0 ||
        ::statx(AT_FDCWD, folder.c_str(), 0, STATX_MNT_ID, &second) != 0)
        return false;
    if (first.stx_dev_major != second.stx_dev_major || first.stx_dev_minor != second.stx_dev_minor)
        return false;
    // Where either statx call reported no mount id, matching device numbers are enough.
    return !(first.stx_mask & second.stx_mask & STATX_MNT_ID) ||
           first.stx_mnt_id == second.stx_mnt_id;
}

std::string FolderOf(const std::string& path) {
    const auto last = path.find_last_of('/');
    // A name without a slash lies in the current folder; "/x" gives "/", and "a/b/c" gives "a/b".
    if (last == std::string::npos)
        return ".";
    return last == 0 ? "/" : path.substr(0, last);
}

bool SyncFolder(const std::string& folder) {
    const FileHandle dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir.valid() && ::fsync(dir.get()) == 0;
}

std::string FullPath(const std::string& path) {
    std::error_code ignored;
    const auto absolute = std::filesystem::absolute(path, ignored);
    // On failure absolute() yields an empty path, and the input is returned unchanged.
    return absolute.empty() ? path : absolute.string();
}

std::string NotAFileText(const std::string& path) {
    struct stat info {};
    if (path.empty())
        return std::string(RunTexts::NoFile);
    if (::stat(path.c_str(), &info) != 0) {
        // A folder of the path that can't be searched hides the file; it need not be missing.
        if (errno == ENOENT || errno == ENOTDIR)
            return std::string(RunTexts::NoFile);
        return std::string(RunTexts::CannotLookUp) + std::strerror(errno);
    }
    if (S_ISDIR(info.st_mode))
        return std::string(RunTexts::IsAFolder);
    if (!S_ISREG(info.st_mode))
        return std::string(RunTexts::NotARegularFile);
    // A regular file whose folder the run can't hold open (searchable, not readable).
    char resolved[PATH_MAX];
    // Reached only for a regular file that stat found; the text then names its folder, with the
    // open error when that folder cannot be opened.
    const std::string real = ::realpath(path.c_str(), resolved) ? resolved : path;
    const int folder = ::open(FolderOf(real).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int error = folder < 0 ? errno : 0;
    if (folder >= 0)
        ::close(folder);
    return std::string(RunTexts::CannotOpenFolder) + FolderOf(real) +
           (error != 0 ? std::string(": ") + std::strerror(error) : std::string());
}

} // namespace tarsel
