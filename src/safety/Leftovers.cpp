#include "Leftovers.h"

#include "FileFunctions.h"
#include "ServerAccount.h"
#include "services/Errors.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tarsel {

namespace {

constexpr const char* RunFolderPrefix = "tarsel-";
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

} // namespace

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

namespace {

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

bool IsDigits(const std::string& text, std::size_t from, std::size_t count) {
    if (from + count > text.size())
        return false;
    for (std::size_t i = from; i < from + count; ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// "<file-name part> HH-M-SS.fbk" or ".fb": the names a run gives its backup and restored files.
bool IsRunFileName(const std::string& name) {
    for (const std::string extension : {".fbk", ".fb"}) {
        if (!EndsWith(name, extension))
            continue;
        const std::string stem = name.substr(0, name.size() - extension.size());
        for (const std::size_t minuteDigits : {1, 2}) {
            const std::size_t stampLength = 7 + minuteDigits; // " HH-" M "-SS"
            if (stem.size() <= stampLength)
                continue;
            const std::size_t at = stem.size() - stampLength;
            if (stem[at] == ' ' && IsDigits(stem, at + 1, 2) && stem[at + 3] == '-' &&
                IsDigits(stem, at + 4, minuteDigits) && stem[at + 4 + minuteDigits] == '-' &&
                IsDigits(stem, at + 5 + minuteDigits, 2))
                return true;
        }
    }
    return false;
}

// The run's mark as a run makes it: an empty regular file of this user's with no other name (a
// second name of someone's file, put there under the mark's name, is no mark).
bool IsRunsMark(const struct stat& info) {
    return S_ISREG(info.st_mode) && info.st_size == 0 && info.st_nlink == 1 &&
           info.st_uid == ::geteuid();
}

// Whether a file begins as every Firebird database does: its header page (type 1) with an on-disk
// structure version that carries Firebird's flag. An empty file, or one whose first page is not
// written yet (zeros), is what a run killed while the file was being made leaves.
bool EmptyOrADatabase(int folder, const std::string& name) {
    const FileHandle file(
        ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    unsigned char head[20];
    const ssize_t got = file.valid() ? ::pread(file.get(), head, sizeof head, 0) : -1;
    if (got == 0)
        return true;
    if (got != static_cast<ssize_t>(sizeof head))
        return false;
    constexpr unsigned char HeaderPage = 1;
    constexpr unsigned char FirebirdFlag = 0x80; // the high byte of the version, little-endian
    // The engine clears the version first when it drops a database (the check of the CREATE
    // DATABASE privilege drops its probe): one killed meanwhile keeps a header page of a
    // Firebird page size.
    const unsigned pageSize = head[16] | static_cast<unsigned>(head[17]) << 8;
    const bool firebirdPageSize =
        pageSize >= 4096 && pageSize <= 32768 && (pageSize & (pageSize - 1)) == 0;
    return (head[0] == HeaderPage && ((head[19] & FirebirdFlag) != 0 ||
                                      (head[18] == 0 && head[19] == 0 && firebirdPageSize))) ||
           std::all_of(std::begin(head), std::end(head), [](unsigned char b) { return b == 0; });
}

// Whether a file begins as a backup stream does (the backup's own record, its format version
// first), or is empty: what the backup job writes into the file form's backup file, as far as it
// got.
bool EmptyOrABackup(int folder, const std::string& name) {
    const FileHandle file(
        ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    unsigned char head[7];
    const ssize_t got = file.valid() ? ::pread(file.get(), head, sizeof head, 0) : -1;
    if (got == 0)
        return true;
    constexpr unsigned char BackupRecord = 0;    // the stream's first record: the backup program's
    constexpr unsigned char FormatAttribute = 2; // its first attribute, four bytes long
    constexpr unsigned MostFormat = 100;         // far above any format the engine has written
    const unsigned format = head[3] | static_cast<unsigned>(head[4]) << 8 |
                            static_cast<unsigned>(head[5]) << 16 |
                            static_cast<unsigned>(head[6]) << 24;
    return got == static_cast<ssize_t>(sizeof head) && head[0] == BackupRecord &&
           head[1] == FormatAttribute && head[2] == 4 && format > 0 && format < MostFormat;
}

// The lock folder of a move's child engine (Firebird3LockFolder): this account's, holding only
// plain files of this account with no other name.
bool IsChildsLockFolder(int folder, const std::string& entry, const struct stat& info) {
    if (entry != Firebird3LockFolder || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return false;
    const FileHandle locks(
        ::openat(folder, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!locks.valid())
        return false;
    for (const std::string& name : EntryNames(locks.get())) {
        struct stat file {};
        if (::fstatat(locks.get(), name.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(file.st_mode) || file.st_nlink != 1 || file.st_uid != ::geteuid())
            return false;
    }
    return true;
}

// Removes a move's child's lock folder in `folder` with its files, where there is one.
void RemoveChildsLockFolder(int folder) {
    const FileHandle locks(
        ::openat(folder, Firebird3LockFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!locks.valid())
        return;
    for (const std::string& name : EntryNames(locks.get()))
        ::unlinkat(locks.get(), name.c_str(), 0);
    ::unlinkat(folder, Firebird3LockFolder, AT_REMOVEDIR);
}

// Whether an ended run's folder holds only what the run made: empty, or the run's mark and run
// files, each a regular file with no other name (or, under the backup's name, the named pipe a
// streamed backup writes into): a backup file empty or beginning as a backup stream, a restored
// file empty or a database as far as the engine wrote it (also the copy a move's child engine
// reads), and the lock folder of a move's child engine.
// Who made them: this account, or the server's account when a run through a server let it into
// its folder by an ACL entry (its mark never counts). A run killed during the swap may have given
// the restored file the database's owner already, whoever that is: such a file counts only where
// nobody but this account (and root) can have put it, in a folder without that ACL entry.
bool HoldsOnlyARunsFiles(int folder, const std::vector<std::string>& entries) {
    bool marked = false;
    const std::optional<uid_t> server = AccountLetIn(folder);
    for (const std::string& entry : entries) {
        struct stat info {};
        if (::fstatat(folder, entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        if (!server && IsChildsLockFolder(folder, entry, info))
            continue;
        if (info.st_nlink != 1)
            return false;
        const bool restored = S_ISREG(info.st_mode) && EndsWith(entry, ".fb");
        if (info.st_uid != ::geteuid() && info.st_uid != server && !(restored && !server))
            return false;
        if (entry == RunMark) {
            if (!IsRunsMark(info))
                return false;
            marked = true;
            continue;
        }
        if (!IsRunFileName(entry))
            return false;
        const bool backupPipe = S_ISFIFO(info.st_mode) && EndsWith(entry, ".fbk");
        const bool backupFile =
            S_ISREG(info.st_mode) && EndsWith(entry, ".fbk") && EmptyOrABackup(folder, entry);
        if (!backupPipe && !backupFile && !(restored && EmptyOrADatabase(folder, entry)))
            return false;
    }
    return entries.empty() || marked;
}

bool IsOneOf(const struct stat& folder, const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        struct stat other {};
        if (::stat(path.c_str(), &other) == 0 && other.st_dev == folder.st_dev &&
            other.st_ino == folder.st_ino)
            return true;
    }
    return false;
}

// A run folder holds only the run's files; anything else in it stays, and so does the folder.
void RemoveFolderWithFiles(int parent, const std::string& name, int folder) {
    RemoveChildsLockFolder(folder);
    for (const std::string& entry : EntryNames(folder))
        ::unlinkat(folder, entry.c_str(), 0);
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// How often the signal's clean-up empties a folder again that the run filled meanwhile.
constexpr int kMostEmptyingRounds = 1000;

// The run's other threads go on while the process ends on a signal and may still put a file (the
// pipe, the restored file) into the folder between its listing and its removal: the folder is
// emptied again until it is gone. Once it is gone, nothing can be made in it any more.
void RemoveFolderWhileFilled(const std::string& path, int folder) {
    for (int round = 0; round < kMostEmptyingRounds; ++round) {
        RemoveChildsLockFolder(folder);
        for (const std::string& entry : EntryNames(folder))
            ::unlinkat(folder, entry.c_str(), 0);
        if (::rmdir(path.c_str()) == 0 || errno != ENOTEMPTY)
            return;
    }
}

std::mutex& RegistryMutex() {
    static std::mutex mutex;
    return mutex;
}

// Set once the process is ending on a signal.
bool& RegistryClosed() {
    static bool closed = false;
    return closed;
}

// Never destroyed: the thread that ends the process on a signal may use it during exit.
std::map<std::string, FileIdentity>& Registry() {
    static auto* registry = new std::map<std::string, FileIdentity>;
    return *registry;
}

} // namespace

namespace {

// Made, opened, locked and (when `marked`) given the mark while the registry's lock is held, so
// that the signal's clean-up finds either nothing or the whole of it. A step that fails removes
// what was made.
RunFolder MakeFolder(std::string pattern, bool marked, bool endsInSlash) {
    RunFolder folder;
    int error = 0;
    folder.path = MakeRegistered([&] {
        if (::mkdtemp(pattern.data()) == nullptr) {
            error = errno;
            return MadeTemporary{};
        }
        FileHandle lock(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // In a folder that others may write, the name can lead to another folder by the time it
        // is opened (exchanged for one of theirs): only the empty folder of this account's that
        // was just made is ours, and nothing is done in or to any other.
        struct stat made {};
        if (lock.valid() && (::fstat(lock.get(), &made) != 0 || made.st_uid != ::geteuid() ||
                             !EntryNames(lock.get()).empty())) {
            error = EEXIST;
            return MadeTemporary{};
        }
        if (lock.valid() && ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0 &&
            (!marked || FileHandle(::openat(lock.get(), RunMark,
                                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600))
                            .valid())) {
            folder.lock = std::move(lock);
            return MadeTemporary{endsInSlash ? pattern + "/" : pattern,
                                 FileIdentity{made.st_dev, made.st_ino}};
        }
        error = errno;
        if (marked && lock.valid())
            ::unlinkat(lock.get(), RunMark, 0);
        ::rmdir(pattern.c_str());
        return MadeTemporary{};
    });
    errno = error;
    return folder;
}

RunFolder MakeRunFolderIn(const std::string& parent, bool marked,
                          const std::string& prefix = RunFolderPrefix) {
    RunFolder folder = MakeFolder(parent + prefix + "XXXXXX", marked, true);
    if (folder.path.empty()) {
        const int error = errno;
        throw EOSError("Cannot create a temporary folder in \"" + FullPath(parent) + "\". " +
                       std::strerror(error));
    }
    return folder;
}

} // namespace

RunFolder MakeMarkedFolder(const std::string& pattern) {
    return MakeFolder(pattern, true, false);
}

RunFolder MakeLockedRunFolder(const std::string& parent) {
    return MakeRunFolderIn(parent, false);
}

RunFolder MakeMarkedRunFolder(const std::string& parent, const std::string& prefix) {
    return MakeRunFolderIn(parent, true, prefix);
}

void RemoveRunFolder(const std::string& folder, const std::vector<std::string>& files) {
    for (const std::string& file : files)
        ::unlink(file.c_str());
    ::unlink((folder + RunMark).c_str());
    ::rmdir(folder.c_str());
}

void KeepRunFolder(const std::string& folder) {
    MakeRegistered([&] {
        const FileHandle marker(
            ::open((folder + KeepMarker).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        Registry().erase(folder);
        return MadeTemporary{};
    });
}

void RemoveLeftoversOfEndedRuns(const std::string& temporaryFolder,
                                const std::vector<std::string>& neverRemoved,
                                const std::string& prefix) {
    const FileHandle parent(::open(temporaryFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid())
        return;
    for (const std::string& name : EntryNames(parent.get())) {
        if (!StartsWith(name, prefix) || !IsRandomPart(name.substr(prefix.size())))
            continue;
        const FileHandle folder = LockIfEnded(parent.get(), name, /*wantFolder=*/true);
        struct stat info {};
        // With the server's ACL entry the mode's group bits show the ACL's mask; a folder made in
        // a set-group-ID folder has the bit too.
        if (!folder.valid() || ::fstat(folder.get(), &info) != 0 ||
            ((info.st_mode & 07777 & ~S_ISGID) != 0700 &&
             !((info.st_mode & 07777 & ~S_ISGID) == 0770 && AccountLetIn(folder.get()))) ||
            IsOneOf(info, neverRemoved))
            continue;
        const std::vector<std::string> entries = EntryNames(folder.get());
        if (HoldsOnlyARunsFiles(folder.get(), entries))
            RemoveFolderWithFiles(parent.get(), name, folder.get());
    }
}

namespace {

bool IsEngineNameFolder(const std::string& name) {
    return StartsWith(name, EngineNameFolderPrefix) &&
           IsRandomPart(name.substr(std::string(EngineNameFolderPrefix).size()));
}

// The mark and at most one regular file, a database which must have another name besides this
// one.
bool HoldsOnlyAnotherNamedLink(int folder, const std::vector<std::string>& entries) {
    bool marked = false;
    int links = 0;
    for (const std::string& entry : entries) {
        struct stat info {};
        if (::fstatat(folder, entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        if (entry == RunMark) {
            if (!IsRunsMark(info))
                return false;
            marked = true;
            continue;
        }
        if (!S_ISREG(info.st_mode) || info.st_nlink < 2 || ++links > 1 || info.st_size == 0 ||
            !EmptyOrADatabase(folder, entry))
            return false;
    }
    return entries.empty() || marked;
}

// The mark and at most one file under the copy's target name, with no other name, empty or a
// database as far as it was written.
bool HoldsOnlyACopy(int folder, const std::vector<std::string>& entries,
                    const std::string& copyName) {
    bool marked = false;
    for (const std::string& entry : entries) {
        struct stat info {};
        if (::fstatat(folder, entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        if (entry == RunMark) {
            if (!IsRunsMark(info))
                return false;
            marked = true;
            continue;
        }
        if (entry != copyName || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
            !EmptyOrADatabase(folder, entry))
            return false;
    }
    return entries.empty() || marked;
}

} // namespace

void RemoveEngineNamesOfEndedRuns(int folder) {
    for (const std::string& name : EntryNames(folder)) {
        if (!IsEngineNameFolder(name))
            continue;
        const FileHandle own = LockIfEnded(folder, name, /*wantFolder=*/true);
        struct stat info {};
        if (!own.valid() || ::fstat(own.get(), &info) != 0)
            continue;
        const mode_t mode = info.st_mode & 07777;
        if (mode != 0700 && mode != 0711)
            continue;
        if (HoldsOnlyAnotherNamedLink(own.get(), EntryNames(own.get())))
            RemoveFolderWithFiles(folder, name, own.get());
    }
}

bool RunningRunNames(int folder, const FileIdentity& file) {
    for (const std::string& name : EntryNames(folder)) {
        if (!IsEngineNameFolder(name))
            continue;
        const FileHandle own(
            ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!own.valid() || ::flock(own.get(), LOCK_EX | LOCK_NB) == 0)
            continue; // an ended run's, or none
        for (const std::string& entry : EntryNames(own.get())) {
            struct stat info {};
            if (::fstatat(own.get(), entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(info.st_mode) && info.st_dev == file.device && info.st_ino == file.inode)
                return true;
        }
    }
    return false;
}

void RemoveLeftoverCopies(const std::string& target) {
    const auto slash = target.find_last_of('/');
    const std::string copyName = slash == std::string::npos ? target : target.substr(slash + 1);
    const FileHandle folder(::open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid())
        return;
    const std::string prefix = CopyFolderPrefix;
    for (const std::string& name : EntryNames(folder.get())) {
        if (!StartsWith(name, prefix) || !IsRandomPart(name.substr(prefix.size())))
            continue;
        const FileHandle own = LockIfEnded(folder.get(), name, /*wantFolder=*/true);
        struct stat info {};
        if (own.valid() && ::fstat(own.get(), &info) == 0 && (info.st_mode & 07777) == 0700 &&
            HoldsOnlyACopy(own.get(), EntryNames(own.get()), copyName))
            RemoveFolderWithFiles(folder.get(), name, own.get());
    }
}

std::vector<std::string> DatabasesSetAsideByEndedRuns(const std::string& temporaryFolder,
                                                      const std::string& databaseFolder) {
    std::vector<std::string> found;
    const auto lookIn = [&](std::string folderPath, const std::string& prefix) {
        if (!folderPath.empty() && folderPath.back() != '/')
            folderPath += '/';
        const FileHandle parent(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!parent.valid())
            return;
        for (const std::string& name : EntryNames(parent.get())) {
            if (!StartsWith(name, prefix) || !IsRandomPart(name.substr(prefix.size())))
                continue;
            const FileHandle folder = LockIfEnded(parent.get(), name, /*wantFolder=*/true);
            struct stat aside {};
            if (folder.valid() &&
                ::fstatat(folder.get(), SetAsideName, &aside, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(aside.st_mode))
                found.push_back(folderPath + name + "/" + SetAsideName);
        }
    };
    lookIn(temporaryFolder, RunFolderPrefix);
    lookIn(databaseFolder, BesideRunFolderPrefix);
    lookIn(databaseFolder, CopyFolderPrefix);
    return found;
}

std::string MakeRegistered(const std::function<MadeTemporary()>& make) {
    std::unique_lock lock(RegistryMutex());
    // The process is ending on a signal and its temporary paths are gone: nothing new may be made
    // after that clean-up, so this thread waits for the process to end.
    if (RegistryClosed()) {
        lock.unlock();
        for (;;)
            ::pause();
    }
    MadeTemporary made = make();
    if (!made.path.empty())
        Registry().insert_or_assign(made.path, made.identity);
    return made.path;
}

void UnregisterTemporary(const std::string& path) {
    std::lock_guard lock(RegistryMutex());
    Registry().erase(path);
}

void RemoveRegisteredTemporaries() {
    std::lock_guard lock(RegistryMutex());
    RegistryClosed() = true;
    for (const auto& [path, identity] : Registry()) {
        // Judged by the descriptor that is then emptied: only the folder the run made.
        const FileHandle folder(
            ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        if (!folder.valid() || ::fstat(folder.get(), &info) != 0 ||
            info.st_dev != identity.device || info.st_ino != identity.inode)
            continue;
        RemoveFolderWhileFilled(path, folder.get());
    }
    Registry().clear();
}

} // namespace tarsel
