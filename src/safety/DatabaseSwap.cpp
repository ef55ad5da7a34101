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

std::string SwapFailureText(const SwapOutcome& outcome) {
    std::string text(RunTexts::CopyBackFailed);
    if (!outcome.replaced && !outcome.notKept.empty())
        text += " Nowy plik nie mógł zachować uprawnień oryginału: " + outcome.notKept +
                "; plik bazy danych nie został zastąpiony.";
    if (!outcome.replaced && outcome.noSafeRename)
        text += " " + std::string(RunTexts::NoSafeRenameAtSwap);
    return text;
}

namespace {

// A path through a held folder ("/proc/self/fd/<folder>/...") as the user can follow it: the
// folder's own path where it lies now.
std::string PathOutsideTheProcess(const std::string& path) {
    const std::string held = "/proc/self/fd/";
    const std::size_t slash = path.find('/', held.size());
    if (path.compare(0, held.size(), held) != 0 || slash == std::string::npos)
        return path;
    char folder[PATH_MAX];
    const ssize_t length = ::readlink(path.substr(0, slash).c_str(), folder, sizeof folder - 1);
    if (length <= 0 || folder[0] != '/')
        return path;
    const std::string lies(folder, static_cast<std::size_t>(length));
    return (lies == "/" ? "" : lies) + path.substr(slash);
}

} // namespace

std::string SetAsideText(const SwapOutcome& outcome) {
    if (outcome.setAside.empty())
        return {};
    return "\r" + std::string(RunTexts::SetAsideByThisRun) + outcome.setAside +
           std::string(RunTexts::SetAsideByThisRunEnd);
}

SwapOutcome ReplaceDatabase(const std::string& restoredFile, const SwapTarget& target) {
    const std::string folder = FolderOf(target.path);
    struct stat targetFolder {};
    if (::stat(folder.c_str(), &targetFolder) != 0)
        return false;
    SwapOutcome outcome;
    const std::optional<FilePermissions> permissions =
        ReadPermissions(target.permissionsFrom, outcome.notKept);
    if (!permissions)
        return outcome;

    // Through a server, another account wrote the restored file and may write in the run's
    // folder: only a plain file with this one name is taken, never where a link leads.
    FileHandle restored(::open(restoredFile.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    struct stat restoredState {};
    if (!restored.valid() || ::fsync(restored.get()) != 0 ||
        ::fstat(restored.get(), &restoredState) != 0)
        return outcome;
    if (!S_ISREG(restoredState.st_mode) || restoredState.st_nlink != 1) {
        errno = EMLINK;
        return outcome;
    }

    const auto give = [&](int fd) {
        outcome.notKept = GivePermissions(fd, *permissions);
        return outcome.notKept.empty();
    };
    // Only the restored file itself, untouched, may be removed by the run after a refusal.
    const auto refused = [&] {
        const int error = errno;
        outcome.setAside = PathOutsideTheProcess(outcome.setAside);
        struct stat now {};
        outcome.nameChanged = error == ESTALE && ::lstat(restoredFile.c_str(), &now) == 0 &&
                              now.st_dev == restoredState.st_dev &&
                              now.st_ino == restoredState.st_ino;
        outcome.noSafeRename = error == EOPNOTSUPP;
        errno = error;
        return outcome;
    };
    if (OnOneMount(restoredFile, folder)) {
        if (!give(restored.get()) || !restored.close())
            return outcome;
        if (RenameOver(restoredFile, target.path, target.expected, &outcome.setAside)) {
            SyncFolder(folder);
            outcome.replaced = true;
            return outcome;
        }
        // A mount the check could not see (one made meanwhile, a kernel that does not tell): the
        // copy beside the database then does what the rename could not.
        if (errno != EXDEV)
            return refused();
        restored = FileHandle(::open(restoredFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat again {};
        if (!restored.valid() || ::fstat(restored.get(), &again) != 0)
            return outcome;
        if (again.st_dev != restoredState.st_dev || again.st_ino != restoredState.st_ino) {
            errno = ESTALE;
            return outcome;
        }
    }
    if (!WriteBesideAndRename(restored.get(), target.path, give, target.expected,
                              &outcome.setAside))
        return refused();
    outcome.replaced = true;
    return outcome;
}

} // namespace tarsel
