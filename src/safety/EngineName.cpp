#include "EngineName.h"

#include "Leftovers.h"

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarsel {

namespace {

constexpr const char* RandomPart = "XXXXXX";

// An engine in another process (a server's) must pass through the folder; only this user may
// change what is in it.
constexpr mode_t FolderMode = 0711;

std::string FolderPathOf(int fd) {
    char target[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0 || target[0] != '/')
        return {};
    // A folder removed meanwhile is shown with a mark the path must not carry.
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_nlink == 0)
        return {};
    const std::string folder(target, static_cast<std::size_t>(length));
    return folder == "/" ? "" : folder;
}

} // namespace

EngineName::EngineName(FileHandle parent, FileHandle folder, std::string folderName,
                       std::string entry, std::string registered)
    : parent_(std::move(parent)), folder_(std::move(folder)), folderName_(std::move(folderName)),
      entry_(std::move(entry)), registered_(std::move(registered)) {}

std::unique_ptr<EngineName> EngineName::Make(int folder, const std::string& entry) {
    // A descriptor of our own: the registered path must name this folder for as long as it is
    // registered, whatever the caller does with its descriptor.
    FileHandle parent(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!parent.valid())
        return nullptr;
    const std::string parentPath = "/proc/self/fd/" + std::to_string(parent.get()) + "/";
    // Made locked and marked in one step: until it is locked another run's clean-up may take it
    // for an ended run's, and a folder left without its mark by a stop signal would keep the
    // database's second name for good.
    RunFolder made = MakeMarkedFolder(parentPath + EngineNameFolderPrefix + RandomPart);
    if (made.path.empty())
        return nullptr;
    const std::string folderName = made.path.substr(parentPath.size());
    std::unique_ptr<EngineName> name(
        new EngineName(std::move(parent), std::move(made.lock), folderName, entry, made.path));
    if (::fchmod(name->folder_.get(), FolderMode) != 0 ||
        ::linkat(folder, entry.c_str(), name->folder_.get(), entry.c_str(), 0) != 0)
        return nullptr;
    name->linked_ = true;
    return name;
}

std::string EngineName::Projected(const std::string& enginePath) {
    const auto slash = enginePath.find_last_of('/');
    if (slash == std::string::npos)
        return enginePath;
    return enginePath.substr(0, slash + 1) + EngineNameFolderPrefix + RandomPart +
           enginePath.substr(slash);
}

EngineName::~EngineName() {
    Remove();
}

void EngineName::Remove() {
    if (folder_.valid()) {
        // Only the link this run made: a file that held the name before is never removed.
        if (linked_)
            ::unlinkat(folder_.get(), entry_.c_str(), 0);
        ::unlinkat(folder_.get(), RunMark, 0);
    }
    if (parent_.valid())
        ::unlinkat(parent_.get(), folderName_.c_str(), AT_REMOVEDIR);
    if (!registered_.empty())
        UnregisterTemporary(registered_);
}

std::string EngineName::OwnPath() const {
    return "/proc/self/fd/" + std::to_string(folder_.get()) + "/" + entry_;
}

std::string EngineName::EnginePath() const {
    const std::string folder = FolderPathOf(folder_.get());
    return folder.empty() ? folder : folder + "/" + entry_;
}

} // namespace tarsel
