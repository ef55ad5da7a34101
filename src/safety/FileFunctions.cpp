#include "FileFunctions.h"

#include "DatabaseLock.h"
#include "FileCopy.h"
#include "FilePermissions.h"
#include "Names.h"
#include "SafetyCopyPlace.h"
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
    if (folder.back() != '/')
        folder += '/';
    return folder;
}

void EngineTemporaryFilesFollowTheRun() {
    const char* chosen = std::getenv("FIREBIRD_TMP");
    if (chosen == nullptr || *chosen == '\0')
        ::setenv("FIREBIRD_TMP", GetTempDir().c_str(), 1);
}

std::int64_t FileSizeBytes(const std::string& fileName) {
    return DatabaseLock::Acquire(fileName).Size();
}

bool CopyDbFile(const std::string& source, const std::string& target) {
    std::string failure;
    struct stat database {};
    if (::stat(source.c_str(), &database) != 0)
        return false;
    const std::optional<CopyPlace> place = SafetyCopyPlace(target, database.st_uid, failure);
    if (!place)
        return false;
    WrittenCopy written = WriteSafetyCopy(source, place->path);
    return written.copy && (place->replaced ? written.copy->RenameOnto(place->replaced)
                                            : written.copy->RenameOntoFreeName());
}

namespace {

std::string WithReason(const std::string& path, int error) {
    return FullPath(path) + ": " + std::strerror(error);
}

} // namespace

WrittenCopy WriteSafetyCopy(const std::string& source, const std::string& target) {
    WrittenCopy written;
    std::string notKept;
    const std::optional<FilePermissions> permissions = ReadPermissions(source, notKept);
    const FileHandle in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!permissions || !in.valid()) {
        written.failure = permissions
                              ? WithReason(source, errno)
                              : "Nie można odczytać uprawnień bazy danych: " + notKept + ".";
        return written;
    }
    notKept.clear();
    written.copy = BesideCopy::Write(in.get(), target, [&](int fd) {
        notKept = GivePermissions(fd, *permissions);
        return notKept.empty();
    });
    if (!written.copy)
        written.failure = notKept.empty() ? WithReason(target, errno)
                                          : "Kopia nie mogła dostać uprawnień bazy danych (" +
                                                notKept + "), więc nie została utworzona.";
    return written;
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
    if (owner != runner && owner != 0)
        return true;
    return (mode & (S_IWGRP | S_IWOTH)) != 0 && (mode & S_ISVTX) == 0;
}

namespace {

// The first folder on the way to `path` (itself included) that others may change, as the path
// reads; a symbolic link on the way is judged by the folder it stands in.
std::optional<std::string> FirstSharedFolderOnTheWay(const std::string& path, uid_t runner) {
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
    return !(first.stx_mask & second.stx_mask & STATX_MNT_ID) ||
           first.stx_mnt_id == second.stx_mnt_id;
}

std::string FolderOf(const std::string& path) {
    const auto last = path.find_last_of('/');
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
    return absolute.empty() ? path : absolute.string();
}

std::string NotAFileText(const std::string& path) {
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0)
        return std::string(RunTexts::NoFile);
    if (S_ISDIR(info.st_mode))
        return std::string(RunTexts::IsAFolder);
    if (!S_ISREG(info.st_mode))
        return std::string(RunTexts::NotARegularFile);
    return std::string(RunTexts::NoFile);
}

} // namespace tarsel
