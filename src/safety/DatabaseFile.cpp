/*
 * Resolves the database name the user gave, once, into a held folder descriptor and an entry name.
 * Every later path of this process is built from that descriptor through /proc/self/fd, or from
 * the run's own engine name while one exists. Identity checks compare device and inode, both of
 * the folder's entry and of the user's name, with the identity the run recorded.
 */
#include "DatabaseFile.h"

#include "FileFunctions.h"
#include "Leftovers.h"

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarsel {

namespace {

// Both numbers must match. A file put in place under the same name gets a new inode and fails,
// even on the same device.
bool Is(const struct stat& info, const FileIdentity& file) {
    return info.st_dev == file.device && info.st_ino == file.inode;
}

} // namespace

DatabaseFile::DatabaseFile(std::string named, FileHandle folder, std::string name)
    : named_(std::move(named)), folder_(std::move(folder)), name_(std::move(name)) {}

std::optional<DatabaseFile> DatabaseFile::Resolve(const std::string& named) {
    // realpath follows every link, makes a relative name absolute against the current folder, and
    // fails when any part is missing; it writes into a buffer of PATH_MAX bytes.
    char resolved[PATH_MAX];
    if (named.empty() || ::realpath(named.c_str(), resolved) == nullptr)
        return std::nullopt;
    const std::string real = resolved;
    // Splits at the last slash: "/data/db.fdb" gives folder "/data" and name "db.fdb", and
    // "/db.fdb" gives folder "/". A result ending in a slash (the root itself) names no file and
    // is refused.
    const auto slash = real.find_last_of('/');
    if (slash == std::string::npos || slash + 1 == real.size())
        return std::nullopt;
    FileHandle folder(::open(slash == 0 ? "/" : real.substr(0, slash).c_str(),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid())
        return std::nullopt;
    DatabaseFile file(named, std::move(folder), real.substr(slash + 1));
    struct stat info {};
    // The entry is checked without following links, so a link put there after realpath, or a
    // folder or device, is refused.
    if (::fstatat(file.folder_.get(), file.name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode))
        return std::nullopt;
    return file;
}

std::string DatabaseFile::InFolder(const std::string& entry) const {
    // The kernel resolves the descriptor, so this path reaches the same folder even after it has
    // been renamed or moved.
    return "/proc/self/fd/" + std::to_string(folder_.get()) + "/" + entry;
}

std::string DatabaseFile::OwnPath() const {
    return engineName_ ? engineName_->OwnPath() : Path();
}

void DatabaseFile::RemoveEndedRunsNames() const {
    RemoveEngineNamesOfEndedRuns(folder_.get());
}

bool DatabaseFile::NamedByARunningRun() const {
    struct stat info {};
    // False when the entry can no longer be read; otherwise the running runs' names are looked for
    // by the entry's device and inode.
    return ::fstatat(folder_.get(), name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           RunningRunNames(folder_.get(), {info.st_dev, info.st_ino});
}

void DatabaseFile::TakeEngineName() {
    engineName_ = EngineName::Make(folder_.get(), name_);
}

std::string DatabaseFile::EnginePath() const {
    return engineName_ ? engineName_->EnginePath() : UsersEnginePath();
}

std::string DatabaseFile::UsersEnginePath() const {
    char target[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(folder_.get());
    // readlink writes no terminating zero, so the length it returns bounds the string. A target
    // that does not start with '/' is no usable path.
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0 || target[0] != '/')
        return {};
    std::string folder(target, static_cast<std::size_t>(length));
    // A folder removed meanwhile is shown with a mark the path must not carry.
    struct stat info {};
    if (::fstat(folder_.get(), &info) != 0 || info.st_nlink == 0)
        return {};
    // The root folder gives "/name" rather than "//name".
    return (folder == "/" ? "" : folder) + "/" + name_;
}

bool DatabaseFile::LeadsTo(const FileIdentity& file) const {
    struct stat entry {};
    struct stat named {};
    // The folder's entry is read without following links and the user's name with them. Either one
    // failing, or leading to another file, gives false.
    return ::fstatat(folder_.get(), name_.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
           Is(entry, file) && ::stat(named_.c_str(), &named) == 0 && Is(named, file);
}

} // namespace tarsel
