/*
 * Finds a descriptor of this process open on a given file and learns how it holds the file by
 * opening a fresh description through /proc/self/fd and trying a non-blocking shared flock on it,
 * which conflicts only with an exclusive lock. TakeOverExclusiveLock builds on what
 * FindEngineDescriptor found.
 */
#include "EngineDescriptor.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarsel {

namespace {

// Whether a fresh description of the file behind `fd` gets a shared flock: refused only while
// someone holds an exclusive one.
bool SharedLockRefused(int fd) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const FileHandle probe(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!probe.valid())
        return false;
    int result;
    while ((result = ::flock(probe.get(), LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
    }
    return result != 0 && errno == EWOULDBLOCK; // closing the probe drops a lock it got
}

} // namespace

EngineDescriptor FindEngineDescriptor(dev_t device, ino_t inode) {
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr)
        return {};
    EngineDescriptor found;
    // opendir's own descriptor appears in the listing and is skipped.
    const int own = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        struct stat info {};
        // "." and ".." parse no digits, so end stays at d_name and they are skipped.
        if (end == entry->d_name || *end != '\0' || fd == own || ::fstat(int(fd), &info) != 0 ||
            info.st_dev != device || info.st_ino != inode)
            continue;
        found.fd = static_cast<int>(fd);
        found.hold = SharedLockRefused(found.fd) ? EngineHold::Exclusive : EngineHold::Shared;
        break;
    }
    ::closedir(folder);
    return found;
}

FileHandle TakeOverExclusiveLock(const EngineDescriptor& engine) {
    if (engine.hold != EngineHold::Exclusive)
        return FileHandle();
    FileHandle shared(::fcntl(engine.fd, F_DUPFD_CLOEXEC, 0));
    // Probed again after the dup: a lock the engine dropped since the scan gives an invalid
    // handle.
    if (!shared.valid() || !SharedLockRefused(shared.get()))
        return FileHandle();
    return shared;
}

} // namespace tarsel
