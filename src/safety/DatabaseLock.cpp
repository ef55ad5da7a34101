#include "DatabaseLock.h"

#include "FileFunctions.h"
#include "services/Errors.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarsel {

namespace {

// Covers the header page of every page size the engine allows.
constexpr std::size_t HeadBytes = 32768;
// The largest logical block of a device that direct reads must be aligned to.
constexpr std::size_t HeadAlignment = 4096;

std::optional<FileState> StateOf(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return std::nullopt;
    FileState state;
    state.device = info.st_dev;
    state.inode = info.st_ino;
    state.links = info.st_nlink;
    state.size = info.st_size;
    state.modified = info.st_mtim;
    // A description handed over by the engine reads past the system's cache (O_DIRECT, which the
    // engine takes for a page cache of FileSystemCacheThreshold pages or more): only into memory
    // aligned to the device's blocks.
    struct FreeAligned {
        void operator()(void* memory) const { std::free(memory); }
    };
    void* memory = nullptr;
    if (::posix_memalign(&memory, HeadAlignment, HeadBytes) != 0)
        return std::nullopt;
    const std::unique_ptr<void, FreeAligned> buffer(memory);
    const ssize_t got = ::pread(fd, buffer.get(), HeadBytes, 0);
    if (got < 0)
        return std::nullopt;
    state.head.assign(static_cast<const char*>(buffer.get()), static_cast<std::size_t>(got));
    return state;
}

} // namespace

bool FileState::operator==(const FileState& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           head == other.head;
}

std::optional<DatabaseLock> DatabaseLock::TryAcquire(const std::string& fileName) {
    FileHandle file(::open(fileName.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid())
        return std::nullopt;
    while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0)
        if (errno != EINTR)
            return std::nullopt;
    return DatabaseLock(std::move(file));
}

std::optional<DatabaseLock> DatabaseLock::Adopt(FileHandle file) {
    // On the description that holds it already, this keeps the lock as it is; it fails when the
    // description lost it and another one holds it now.
    if (!file.valid() || ::flock(file.get(), LOCK_EX | LOCK_NB) != 0)
        return std::nullopt;
    return DatabaseLock(std::move(file));
}

DatabaseLock DatabaseLock::Acquire(const std::string& fileName, const std::string& shownName) {
    auto lock = TryAcquire(fileName);
    if (!lock)
        throw OpenError(shownName.empty() ? fileName : shownName, errno);
    return std::move(*lock);
}

EFOpenError OpenError(const std::string& fileName, int error) {
    return EFOpenError("Cannot open file \"" + FullPath(fileName) + "\". " + std::strerror(error));
}

std::int64_t DatabaseLock::Size() const {
    struct stat info {};
    if (::fstat(file_.get(), &info) != 0)
        return 0;
    return info.st_size;
}

std::string DatabaseLock::Path() const {
    return "/proc/self/fd/" + std::to_string(file_.get());
}

FileState DatabaseLock::State() const {
    auto state = StateOf(file_.get());
    return state ? *state : FileState{};
}

std::optional<FileState> ReadFileState(const std::string& fileName) {
    const FileHandle file(::open(fileName.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid())
        return std::nullopt;
    return StateOf(file.get());
}

} // namespace tarsel
