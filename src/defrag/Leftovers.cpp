#include "Leftovers.h"

#include "FileFunctions.h"

#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tarsel {

namespace {

constexpr const char* RunFolderPrefix = "tarsel-";
constexpr const char* CopySuffix = ".tarsel-";
constexpr const char* KeepMarker = ".keep";
constexpr std::size_t RandomPartLength = 6; // the "XXXXXX" of mkdtemp and mkostemp

bool IsRandomPart(const std::string& text) {
    if (text.size() != RandomPartLength)
        return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::vector<std::string> EntryNames(int folder) {
    std::vector<std::string> names;
    const int own = ::dup(folder);
    if (own < 0)
        return names;
    DIR* listing = ::fdopendir(own);
    if (listing == nullptr) {
        ::close(own);
        return names;
    }
    ::rewinddir(listing);
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(listing);
    return names;
}

// Takes the lock of an entry of `folder` that no running run holds, not following a link and only
// for an entry of the given kind; an invalid handle otherwise. In a shared temporary folder only
// this user's folders count; a copy beside a database may have been given the database's owner.
FileHandle LockIfEnded(int folder, const std::string& name, bool wantFolder) {
    const int flags =
        O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (wantFolder ? O_DIRECTORY : 0);
    FileHandle entry(::openat(folder, name.c_str(), flags));
    struct stat info {};
    if (!entry.valid() || ::fstat(entry.get(), &info) != 0 ||
        (wantFolder ? !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()
                    : !S_ISREG(info.st_mode)) ||
        ::flock(entry.get(), LOCK_EX | LOCK_NB) != 0)
        return FileHandle();
    // The name must still be the entry we locked.
    struct stat now {};
    if (::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        now.st_dev != info.st_dev || now.st_ino != info.st_ino)
        return FileHandle();
    return entry;
}

// A run folder holds only the run's files; anything else in it stays, and so does the folder.
void RemoveFolderWithFiles(int parent, const std::string& name, int folder) {
    for (const std::string& entry : EntryNames(folder))
        ::unlinkat(folder, entry.c_str(), 0);
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

std::mutex& RegistryMutex() {
    static std::mutex mutex;
    return mutex;
}

// Never destroyed: the thread that ends the process on a signal may use it during exit.
std::set<std::string>& Registry() {
    static auto* registry = new std::set<std::string>;
    return *registry;
}

} // namespace

RunFolder MakeLockedRunFolder(const std::string& parent) {
    RunFolder folder;
    folder.path = MakeRunFolder(parent);
    folder.lock = FileHandle(::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.lock.valid())
        ::flock(folder.lock.get(), LOCK_EX | LOCK_NB);
    return folder;
}

void KeepRunFolder(const std::string& folder) {
    const FileHandle marker(
        ::open((folder + KeepMarker).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
}

void RemoveLeftoversOfEndedRuns(const std::string& temporaryFolder) {
    const FileHandle parent(::open(temporaryFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid())
        return;
    for (const std::string& name : EntryNames(parent.get())) {
        if (!StartsWith(name, RunFolderPrefix) ||
            !IsRandomPart(name.substr(std::string(RunFolderPrefix).size())))
            continue;
        const FileHandle folder = LockIfEnded(parent.get(), name, /*wantFolder=*/true);
        struct stat marker {};
        if (folder.valid() &&
            ::fstatat(folder.get(), KeepMarker, &marker, AT_SYMLINK_NOFOLLOW) != 0)
            RemoveFolderWithFiles(parent.get(), name, folder.get());
    }
}

void RemoveLeftoverCopies(const std::string& target) {
    const std::string folderPath = FolderOf(target);
    const auto slash = target.find_last_of('/');
    const std::string prefix =
        (slash == std::string::npos ? target : target.substr(slash + 1)) + CopySuffix;
    const FileHandle folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid())
        return;
    for (const std::string& name : EntryNames(folder.get())) {
        if (!StartsWith(name, prefix) || !IsRandomPart(name.substr(prefix.size())))
            continue;
        if (LockIfEnded(folder.get(), name, /*wantFolder=*/false).valid())
            ::unlinkat(folder.get(), name.c_str(), 0);
    }
}

void RegisterTemporary(const std::string& path) {
    std::lock_guard lock(RegistryMutex());
    Registry().insert(path);
}

void UnregisterTemporary(const std::string& path) {
    std::lock_guard lock(RegistryMutex());
    Registry().erase(path);
}

void RemoveRegisteredTemporaries() {
    std::lock_guard lock(RegistryMutex());
    for (const std::string& path : Registry()) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0)
            continue;
        if (!S_ISDIR(info.st_mode)) {
            ::unlink(path.c_str());
            continue;
        }
        const FileHandle folder(
            ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder.valid())
            RemoveFolderWithFiles(AT_FDCWD, path, folder.get());
    }
    Registry().clear();
}

} // namespace tarsel
