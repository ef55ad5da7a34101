/*
 * Gathers the run's small file helpers: choosing the temporary folder, writing a database copy
 * beside its target and renaming it over, and checking the folders a run writes in. CopyDbFile
 * chains SafetyCopyPlace, WriteSafetyCopy and the BesideCopy rename. FirstUntrustedOnTheWay walks
 * a path as the kernel resolves it, and SharedTemporaryFolderRefusal gives it two ownership tests
 * built on OthersMayReplaceEntries. Failures come back as false or empty results with errno set,
 * except in MakeRunFolder, which throws.
 */
#include "FileFunctions.h"

#include "DatabaseLock.h"
#include "FileCopy.h"
#include "FilePermissions.h"
#include "Names.h"
#include "SafetyCopyPermissions.h"
#include "SafetyCopyPlace.h"
#include "services/Errors.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tarsel {

std::string GetTempDir() {
    const char* fromEnvironment = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset, so folder is never empty and back() always has a character
    // to look at.
    std::string folder = (fromEnvironment && *fromEnvironment) ? fromEnvironment : "/tmp";
    if (folder.back() != '/')
        folder += '/';
    return folder;
}

void EngineTemporaryFilesFollowTheRun() {
    const char* chosen = std::getenv("FIREBIRD_TMP");
    // The overwrite flag matters only for a set but empty value; a value the user chose is left as
    // it is.
    if (chosen == nullptr || *chosen == '\0')
        ::setenv("FIREBIRD_TMP", GetTempDir().c_str(), 1);
}

std::int64_t FileSizeBytes(const std::string& fileName) {
    return DatabaseLock::Acquire(fileName).Size();
}

bool CopyDbFile(const std::string& source, const std::string& target) {
    std::string failure;
    struct stat database {};
    // The source's owner is what SafetyCopyPlace takes as the database's owner; a failed stat
    // returns false with stat's errno.
    if (::stat(source.c_str(), &database) != 0)
        return false;
    const std::optional<CopyPlace> place = SafetyCopyPlace(target, database.st_uid, failure);
    if (!place)
        return false;
    WrittenCopy written = WriteSafetyCopy(source, place->path);
    // replaced holds the identity of the file found at the place, so the rename may replace only
    // that file; without it the name was free and nothing may be replaced. A copy that is never
    // renamed is removed by BesideCopy's destructor.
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
    // errno is used only when the permissions were read, so it is then always the reason open
    // failed.
    if (!permissions || !in.valid()) {
        written.failure = permissions
                              ? WithReason(source, errno)
                              : "Nie można odczytać uprawnień bazy danych: " + notKept + ".";
        return written;
    }
    const uid_t runner = Runner();
    // The refusal comes before BesideCopy::Write, so nothing is copied when the copy could not be
    // given what it needs.
    written.failure = SafetyCopyPermissionsRefusal(*permissions, runner, RunnersGroups());
    if (!written.failure.empty())
        return written;
    const FilePermissions copyPermissions = SafetyCopyPermissions(*permissions, runner);
    // notKept is filled only by a failing permission step, which tells that failure apart from a
    // copy failure reported through errno.
    notKept.clear();
    written.copy = BesideCopy::Write(in.get(), target, [&](int fd) {
        notKept = GivePermissions(fd, copyPermissions);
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
        // errno is saved first, since building the message allocates and may change it.
        const int error = errno;
        throw EOSError("Cannot create a temporary folder in \"" + FullPath(parent) + "\". " +
                       std::strerror(error));
    }
    return pattern + "/";
}

bool OthersMayReplaceEntries(uid_t owner, mode_t mode, uid_t runner) {
    // Example: a root-owned folder with mode 01777 has the sticky bit and gives false; one of the
    // runner's with mode 0775 gives true.
    if (owner != runner && owner != 0)
        return true;
    return (mode & (S_IWGRP | S_IWOTH)) != 0 && (mode & S_ISVTX) == 0;
}

namespace {

// The entries of a path, in order ("." and empty ones dropped).
std::vector<std::string> PathEntries(const std::string& path) {
    std::vector<std::string> entries;
    // The bound is <= so that the entry after the last slash is taken too; "a//./b/" gives a and
    // b.
    for (std::size_t from = 0; from <= path.size();) {
        std::size_t slash = path.find('/', from);
        if (slash == std::string::npos)
            slash = path.size();
        const std::string entry = path.substr(from, slash - from);
        if (!entry.empty() && entry != ".")
            entries.push_back(entry);
        from = slash + 1;
    }
    return entries;
}

} // namespace

std::optional<UntrustedStep> FirstUntrustedOnTheWay(const std::string& path,
                                                    const TrustedStep& folderTrusted,
                                                    const TrustedStep& linkTrusted) {
    struct stat info {};
    if (::lstat("/", &info) != 0)
        return std::nullopt;
    if (!folderTrusted("/", info))
        return UntrustedStep{"/", false, info.st_uid};
    // Reversed so the next entry is popped from the back, where a link's target entries can be
    // pushed ahead of the rest.
    std::vector<std::string> left = PathEntries(FullPath(path));
    std::reverse(left.begin(), left.end()); // the next entry last
    std::string reached;                    // "" is "/": every entry reached is a folder
    int linksFollowed = 0;
    while (!left.empty()) {
        const std::string entry = std::move(left.back());
        left.pop_back();
        if (entry == "..") {
            // ".." at the root stays there; "/a/b" goes back to "/a", and "/a" to "", the root.
            reached = reached.empty() ? reached : reached.substr(0, reached.find_last_of('/'));
            continue;
        }
        const std::string step = reached + "/" + entry;
        if (::lstat(step.c_str(), &info) != 0)
            return std::nullopt;
        if (S_ISLNK(info.st_mode)) {
            if (!linkTrusted(step, info))
                return UntrustedStep{step, true, info.st_uid};
            char target[PATH_MAX];
            const ssize_t length = ::readlink(step.c_str(), target, sizeof target - 1);
            // A failing readlink, an empty target, or a 41st link ends the walk with nothing.
            if (length <= 0 || ++linksFollowed > kMostLinksFollowed)
                return std::nullopt;
            const std::string leadsTo(target, static_cast<std::size_t>(length));
            // A relative target is read from the folder that holds the link, which reached still
            // names because it was not advanced to the link.
            if (leadsTo.front() == '/')
                reached.clear();
            const std::vector<std::string> more = PathEntries(leadsTo);
            // Inserting in reverse leaves the target's first entry at the back, so it is taken
            // before whatever followed the link in the path.
            left.insert(left.end(), more.rbegin(), more.rend());
            continue;
        }
        if (!S_ISDIR(info.st_mode))
            return std::nullopt;
        if (!folderTrusted(step, info))
            return UntrustedStep{step, false, info.st_uid};
        reached = step;
    }
    return std::nullopt;
}

std::optional<std::string> SharedTemporaryFolderRefusal(const std::string& folder) {
    const std::string given = FullPath(folder);
    const uid_t runner = ::geteuid();
    const std::optional<UntrustedStep> shared = FirstUntrustedOnTheWay(
        given,
        [runner](const std::string&, const struct stat& info) {
            return !OthersMayReplaceEntries(info.st_uid, info.st_mode, runner);
        },
        [runner](const std::string&, const struct stat& info) {
            // Only links owned by the runner or root pass, since any other owner could point the
            // link elsewhere after this check.
            return info.st_uid == runner || info.st_uid == 0;
        });
    if (!shared)
        return std::nullopt;
    if (shared->link)
        return std::string(RunTexts::SharedTemporaryFolder) + given +
               std::string(RunTexts::SharedTemporaryLinkMiddle) + shared->path +
               std::string(RunTexts::SharedTemporaryLinkOwner) + UserText(shared->owner) +
               std::string(RunTexts::SharedTemporaryLinkEnd);
    return std::string(RunTexts::SharedTemporaryFolder) + given +
           std::string(RunTexts::SharedTemporaryFolderMiddle) + shared->path +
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
    // When either mask lacks STATX_MNT_ID, the kernel did not report the mount and the equal
    // devices decide.
    return !(first.stx_mask & second.stx_mask & STATX_MNT_ID) ||
           first.stx_mnt_id == second.stx_mnt_id;
}

std::string FolderOf(const std::string& path) {
    const auto last = path.find_last_of('/');
    if (last == std::string::npos)
        return ".";
    // "db.fdb" gives ".", "/db" gives "/", and "/a/b.fdb" gives "/a".
    return last == 0 ? "/" : path.substr(0, last);
}

bool SyncFolder(const std::string& folder) {
    const FileHandle dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir.valid() && ::fsync(dir.get()) == 0;
}

std::string FullPath(const std::string& path) {
    std::error_code ignored;
    const auto absolute = std::filesystem::absolute(path, ignored);
    // On an error absolute returns an empty path, and the path is then given back as it came.
    return absolute.empty() ? path : absolute.string();
}

std::string NotAFileText(const std::string& path) {
    struct stat info {};
    // An empty path is caught before stat sees it; a name stat can't reach gets the NoFile text.
    if (path.empty() || ::stat(path.c_str(), &info) != 0)
        return std::string(RunTexts::NoFile);
    if (S_ISDIR(info.st_mode))
        return std::string(RunTexts::IsAFolder);
    if (!S_ISREG(info.st_mode))
        return std::string(RunTexts::NotARegularFile);
    // A regular file falls through to the NoFile text as well.
    return std::string(RunTexts::NoFile);
}

} // namespace tarsel
