/*
 * Puts the restored database in place of the database file and words the failure. ReplaceDatabase
 * resolves the target through links, records its identity and permissions, and flushes the
 * restored file. It then renames that file over the target when both share a device, or writes it
 * beside the target and renames it, giving it the original's permissions before the rename.
 * SwapFailureText adds the permissions that could not be kept.
 */
#include "DatabaseSwap.h"

#include "FileCopy.h"
#include "FileFunctions.h"
#include "FilePermissions.h"
#include "Names.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace tarsel {

namespace {

std::string ResolvedPath(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

} // namespace

std::string SwapFailureText(const SwapOutcome& outcome) {
    std::string text(RunTexts::CopyBackFailed);
    // Permissions are named only when nothing was replaced and a reason for them was recorded.
    if (!outcome.replaced && !outcome.notKept.empty())
        text += " Nowy plik nie mógł zachować uprawnień oryginału: " + outcome.notKept +
                "; plik bazy danych nie został zastąpiony.";
    return text;
}

SwapOutcome ReplaceDatabase(const std::string& restoredFile, const std::string& databaseFile) {
    const std::string target = ResolvedPath(databaseFile);
    struct stat targetFolder {};
    if (target.empty() || ::stat(FolderOf(target).c_str(), &targetFolder) != 0)
        return false;
    // Only this file may be replaced: one moved onto the name meanwhile is never overwritten.
    struct stat original {};
    if (::stat(target.c_str(), &original) != 0)
        return false;
    const FileIdentity expected{original.st_dev, original.st_ino};
    SwapOutcome outcome;
    const std::optional<FilePermissions> permissions = ReadPermissions(target, outcome.notKept);
    if (!permissions)
        return outcome;

    FileHandle restored(::open(restoredFile.c_str(), O_RDWR | O_CLOEXEC));
    struct stat restoredState {};
    if (!restored.valid() || ::fsync(restored.get()) != 0 ||
        ::fstat(restored.get(), &restoredState) != 0)
        return outcome;

    const auto give = [&](int fd) {
        outcome.notKept = GivePermissions(fd, *permissions);
        return outcome.notKept.empty();
    };
    // The device of the target's folder decides whether a plain rename can move the restored file
    // there; otherwise it is copied beside the target first.
    if (restoredState.st_dev == targetFolder.st_dev) {
        if (!give(restored.get()) || !restored.close() ||
            !RenameOver(restoredFile, target, expected))
            return outcome;
        SyncFolder(FolderOf(target));
    } else if (!WriteBesideAndRename(restored.get(), target, give, expected)) {
        return outcome;
    }
    outcome.replaced = true;
    return outcome;
}

} // namespace tarsel
