#include "FileCopy.h"

#include "FileFunctions.h"
#include "Leftovers.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tarsel {

FileHandle::~FileHandle() {
    if (fd_ >= 0)
        ::close(fd_);
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

bool FileHandle::close() {
    const int fd = release();
    return fd < 0 || ::close(fd) == 0;
}

void StartWritingOut(int fd, off_t from, off_t length) {
#if defined(__linux__)
    ::sync_file_range(fd, from, length, SYNC_FILE_RANGE_WRITE);
#else
    (void)fd;
    (void)from;
    (void)length;
#endif
}

namespace {

// The disk writes one piece while the next is copied, instead of everything at the final flush.
constexpr off_t kWriteOutPiece = off_t{8} << 20;

bool CopyByReadWrite(int in, int out, off_t from) {
    std::vector<char> buffer(1 << 20);
    for (off_t offset = from;;) {
        const ssize_t got = ::pread(in, buffer.data(), buffer.size(), offset);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (got == 0)
            return true;
        for (ssize_t written = 0; written < got;) {
            const ssize_t put =
                ::pwrite(out, buffer.data() + written, got - written, offset + written);
            if (put < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            written += put;
        }
        StartWritingOut(out, offset, got);
        offset += got;
    }
}

enum class Sent { All, NotSupported, Failed };

// Between two file systems: the kernel moves the pages across without a copy through this process.
// `offset` tells where to go on when the call is not supported.
Sent CopyBySendfile(int in, int out, off_t& offset) {
    if (::lseek(out, offset, SEEK_SET) < 0)
        return Sent::Failed;
    for (;;) {
        const off_t from = offset;
        const ssize_t sent = ::sendfile(out, in, &offset, kWriteOutPiece);
        if (sent > 0) {
            StartWritingOut(out, from, sent);
            continue;
        }
        if (sent == 0)
            return Sent::All;
        if (errno == EINTR)
            continue;
        return errno == EINVAL || errno == ENOSYS ? Sent::NotSupported : Sent::Failed;
    }
}

} // namespace

bool CopyContents(int in, int out) {
    if (::ioctl(out, FICLONE, in) == 0)
        return true;
    off_t inOffset = 0;
    off_t outOffset = 0;
    for (;;) {
        const ssize_t copied = ::copy_file_range(in, &inOffset, out, &outOffset, kWriteOutPiece, 0);
        if (copied > 0) {
            StartWritingOut(out, outOffset - copied, copied);
            continue;
        }
        if (copied == 0)
            return true;
        if (errno == EINTR)
            continue;
        // Across file systems, or where the kernel or file system lacks the call.
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
            return false;
        switch (CopyBySendfile(in, out, inOffset)) {
        case Sent::All:
            return true;
        case Sent::NotSupported:
            return CopyByReadWrite(in, out, inOffset);
        case Sent::Failed:
            return false;
        }
        return false;
    }
}

// How long the undo of an exchange that took someone else's file goes on before the file that
// came out is left under our name (and kept: see BesideCopy::Discard and the kept folder). The
// undo counts time, not attempts: a program that keeps moving names may be off the processor for
// a while on a busy machine, our file parked under its other name until it runs again, and a
// burst of attempts would be spent before it does. Between attempts the undo sleeps a little, so
// that the other program gets its turn.
constexpr auto kUndoPatience = std::chrono::seconds(10);
constexpr auto kUndoPause = std::chrono::microseconds(50);

namespace {

RenameCalls& Calls() {
    static RenameCalls calls = RenameCalls::Offered;
    return calls;
}

std::function<void()>& MovedAsideHook() {
    static std::function<void()> hook;
    return hook;
}

std::function<void()>& ExchangedHook() {
    static std::function<void()> hook;
    return hook;
}

bool NotOffered(int error) {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// What a file system offers of the calls that change a name without replacing another file.
struct Offer {
    bool exchange = false;
    bool noReplace = false; // renameat2's RENAME_NOREPLACE
    bool link = false;
};

// Each call tried on two empty folders made for it in `folder` (locked meanwhile, so that another
// run's clean-up leaves them be), removed again. An exchange counts only when the two really
// traded places: a file system that ignored the flag would have renamed one over the other.
std::optional<Offer> OfferIn(const std::string& folder) {
    if (Calls() == RenameCalls::PlainRenameOnly)
        return Offer{};
    std::string first = folder + "/" + CopyFolderPrefix + "XXXXXX";
    std::string second = first;
    if (::mkdtemp(first.data()) == nullptr)
        return std::nullopt;
    if (::mkdtemp(second.data()) == nullptr) {
        const int error = errno;
        ::rmdir(first.c_str());
        errno = error;
        return std::nullopt;
    }
    FileHandle one(::open(first.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    FileHandle other(::open(second.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat otherState {};
    if (one.valid())
        ::flock(one.get(), LOCK_EX | LOCK_NB);
    if (other.valid())
        ::flock(other.get(), LOCK_EX | LOCK_NB);
    Offer offer;
    // The file tried is an empty mark, which a later run's clean-up takes for a copy folder's.
    const char* probe = RunMark;
    const char* probeLink = "probe-link";
    if (one.valid() &&
        FileHandle(::openat(one.get(), probe, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600))
            .valid()) {
        offer.link = ::linkat(one.get(), probe, one.get(), probeLink, 0) == 0;
        ::unlinkat(one.get(), probeLink, 0);
        ::unlinkat(one.get(), probe, 0);
    }
    if (Calls() == RenameCalls::Offered && other.valid() &&
        ::fstat(other.get(), &otherState) == 0 &&
        ::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0) {
        struct stat now {};
        offer.exchange = ::lstat(first.c_str(), &now) == 0 && now.st_dev == otherState.st_dev &&
                         now.st_ino == otherState.st_ino;
    }
    // Into a name made free for it; a name someone took meanwhile proves nothing either way.
    if (Calls() == RenameCalls::Offered && ::rmdir(second.c_str()) == 0 &&
        ::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_NOREPLACE) == 0)
        offer.noReplace = true;
    // Closed first: some FUSE file systems keep a folder that is still open.
    one.close();
    other.close();
    ::rmdir(first.c_str());
    ::rmdir(second.c_str());
    return offer;
}

// Renames `from`, a name in a folder of the run's own, to `to` only while `to` is free: false
// with EEXIST when it is taken. Without a rename that never replaces, a hard link does the same
// (and `from`'s name, the run's alone, is removed after it). There is no third way: a look at the
// name before a plain rename leaves the instant between the two to whoever moves a file there.
bool MoveWithoutReplacing(const std::string& from, const std::string& to) {
    if (Calls() == RenameCalls::Offered) {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
            return true;
        if (!NotOffered(errno))
            return false;
    }
    if (Calls() == RenameCalls::PlainRenameOnly) {
        errno = EOPNOTSUPP;
        return false;
    }
    if (::link(from.c_str(), to.c_str()) != 0)
        return false;
    ::unlink(from.c_str());
    return true;
}

// The folder beside target that takes what holds target's name while the swap judges it, made,
// locked and marked as a copy folder is: a later run removes it while it is empty and names a
// file left in it. Not registered for the stop signal's clean-up, which must never empty it.
struct AsideFolder {
    std::string path;
    FileHandle lock;
};

std::optional<AsideFolder> MakeAsideFolder(const std::string& target) {
    AsideFolder folder{FolderOf(target) + "/" + CopyFolderPrefix + "XXXXXX", FileHandle()};
    if (::mkdtemp(folder.path.data()) == nullptr)
        return std::nullopt;
    folder.lock =
        FileHandle(::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.lock.valid() && ::flock(folder.lock.get(), LOCK_EX | LOCK_NB) == 0 &&
        FileHandle(
            ::openat(folder.lock.get(), RunMark, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600))
            .valid())
        return folder;
    const int error = errno;
    if (folder.lock.valid())
        ::unlinkat(folder.lock.get(), RunMark, 0);
    ::rmdir(folder.path.c_str());
    errno = error;
    return std::nullopt;
}

// The exchange's stand-in: what holds target's name is moved aside into a folder of its own
// beside target, judged there, where nobody else can change it, and `from` takes the free name
// only when it was the expected file, and only by a call that never replaces. Done under the
// registry's lock, so that a stop signal's clean-up waits until the name holds a file again.
bool RenameMovingAside(const std::string& from, const std::string& target,
                       const FileIdentity& expected, std::string* setAside) {
    const std::optional<Offer> offer = OfferIn(FolderOf(target));
    if (!offer)
        return false;
    if (!offer->noReplace && !offer->link) {
        errno = EOPNOTSUPP;
        return false;
    }
    std::optional<AsideFolder> folder = MakeAsideFolder(target);
    if (!folder)
        return false;
    const std::string aside = folder->path + "/" + SetAsideName;
    bool renamed = false;
    bool leftAside = false;
    int error = 0;
    MakeRegistered([&] {
        // Into a folder just made and locked: the free name there replaces nothing. A name that
        // holds no file any more is the database moved away.
        if (::rename(target.c_str(), aside.c_str()) != 0) {
            error = errno == ENOENT ? ESTALE : errno;
            return MadeTemporary{};
        }
        if (MovedAsideHook())
            MovedAsideHook()();
        struct stat moved {};
        if (::lstat(aside.c_str(), &moved) != 0 || moved.st_dev != expected.device ||
            moved.st_ino != expected.inode) {
            // Someone else's file: back under its name. Taken meanwhile, it stays aside.
            leftAside = !MoveWithoutReplacing(aside, target);
            error = ESTALE;
            return MadeTemporary{};
        }
        if (!MoveWithoutReplacing(from, target)) {
            error = errno == EEXIST ? ESTALE : errno;
            leftAside = !MoveWithoutReplacing(aside, target);
            if (leftAside)
                error = ESTALE;
            return MadeTemporary{};
        }
        ::unlink(aside.c_str()); // the replaced file, as a rename would have let it go
        renamed = true;
        return MadeTemporary{};
    });
    // What stays aside is no run's file: the folder loses its mark, keeps the file, and is named.
    ::unlinkat(folder->lock.get(), RunMark, 0);
    folder->lock.close();
    if (leftAside) {
        if (setAside)
            *setAside = aside;
    } else {
        ::rmdir(folder->path.c_str());
    }
    errno = error;
    return renamed;
}

} // namespace

void UseRenameCallsForTests(RenameCalls calls) {
    Calls() = calls;
}

void OnMovedAsideForTests(std::function<void()> hook) {
    MovedAsideHook() = std::move(hook);
}

void OnExchangedForTests(std::function<void()> hook) {
    ExchangedHook() = std::move(hook);
}

std::optional<RenameCalls> RenameCallsIn(const std::string& folder) {
    // The kernel's own file systems have had all three for years: nothing to try there.
    struct statfs kind {};
    if (Calls() == RenameCalls::Offered && ::statfs(folder.c_str(), &kind) == 0)
        switch (static_cast<unsigned long>(kind.f_type)) {
        case EXT4_SUPER_MAGIC:
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case F2FS_SUPER_MAGIC:
            return RenameCalls::Offered;
        default:
            break;
        }
    const std::optional<Offer> offer = OfferIn(folder);
    if (!offer)
        return std::nullopt;
    if (offer->exchange)
        return RenameCalls::Offered;
    return offer->noReplace || offer->link ? RenameCalls::WithoutExchange
                                           : RenameCalls::PlainRenameOnly;
}

bool RenameOver(const std::string& from, const std::string& target,
                const std::optional<FileIdentity>& expected, std::string* setAside) {
    if (!expected)
        return ::rename(from.c_str(), target.c_str()) == 0;
    const auto isExpected = [&](const std::string& path) {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0 && info.st_dev == expected->device &&
               info.st_ino == expected->inode;
    };
    struct stat ours {};
    if (::lstat(from.c_str(), &ours) != 0)
        return false;
    const auto holdsOurs = [&] {
        struct stat info {};
        return ::lstat(from.c_str(), &info) == 0 && info.st_dev == ours.st_dev &&
               info.st_ino == ours.st_ino;
    };
    if (Calls() != RenameCalls::Offered ||
        ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
        if (Calls() == RenameCalls::Offered && !NotOffered(errno))
            return false;
        return RenameMovingAside(from, target, *expected, setAside);
    }
    if (ExchangedHook())
        ExchangedHook()();
    if (isExpected(from)) {
        ::unlink(from.c_str()); // the replaced file, as a rename would have let it go
        return true;
    }
    // Someone else's file had taken the name: it goes back. Only `from` is ours alone, so the
    // exchange is repeated until our own file is back under it; a name that keeps changing
    // meanwhile may need more than one (what comes out then is no file of ours either).
    const auto giveUpAt = std::chrono::steady_clock::now() + kUndoPatience;
    while (!holdsOurs() && std::chrono::steady_clock::now() < giveUpAt) {
        ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE);
        if (!holdsOurs())
            std::this_thread::sleep_for(kUndoPause);
    }
    errno = ESTALE;
    return false;
}

BesideCopy::BesideCopy(std::string target, std::string folder, std::string temporary,
                       FileHandle lock)
    : target_(std::move(target)), folder_(std::move(folder)), temporary_(std::move(temporary)),
      lock_(std::move(lock)) {}

BesideCopy::BesideCopy(BesideCopy&& other) noexcept
    : target_(std::move(other.target_)), folder_(std::move(other.folder_)),
      temporary_(std::move(other.temporary_)), lock_(std::move(other.lock_)),
      written_(other.written_) {
    other.folder_.clear();
    other.temporary_.clear();
}

BesideCopy& BesideCopy::operator=(BesideCopy&& other) noexcept {
    if (this != &other) {
        Discard();
        target_ = std::move(other.target_);
        folder_ = std::move(other.folder_);
        temporary_ = std::move(other.temporary_);
        lock_ = std::move(other.lock_);
        written_ = other.written_;
        other.folder_.clear();
        other.temporary_.clear();
    }
    return *this;
}

BesideCopy::~BesideCopy() {
    Discard();
}

std::optional<BesideCopy> BesideCopy::Write(int in, const std::string& target,
                                            const GiveToNewFile& give) {
    const auto slash = target.find_last_of('/');
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string folder = FolderOf(target) + "/" + CopyFolderPrefix + "XXXXXX";
    FileHandle lock;
    FileHandle out;
    // The folder, its lock, its mark and the copy's file in one registered step: a stop signal
    // meanwhile finds the folder registered, a later run finds it locked or marked.
    const std::string made = MakeRegistered([&] {
        if (::mkdtemp(folder.data()) == nullptr)
            return MadeTemporary{};
        lock = FileHandle(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // The name, in a folder others may write, can lead to one of theirs by the time it is
        // opened: only the empty folder of this account's just made takes the copy.
        struct stat info {};
        if (lock.valid() && (::fstat(lock.get(), &info) != 0 || info.st_uid != ::geteuid() ||
                             !EntryNames(lock.get()).empty())) {
            lock.close();
            errno = EEXIST;
            return MadeTemporary{};
        }
        if (lock.valid() && ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0 &&
            FileHandle(::openat(lock.get(), RunMark, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600))
                .valid())
            out = FileHandle(
                ::openat(lock.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        // Registered as the folder the descriptor holds (none when it could not be opened: the
        // clean-up then leaves the name alone).
        return MadeTemporary{folder, FileIdentity{info.st_dev, info.st_ino}};
    });
    if (made.empty())
        return std::nullopt;
    BesideCopy copy(target, folder + "/", folder + "/" + name, std::move(lock));
    struct stat written {};
    if (out.valid() && ::fstat(out.get(), &written) == 0)
        copy.written_ = FileIdentity{written.st_dev, written.st_ino};
    if (!(copy.written_ && CopyContents(in, out.get()) && give(out.get()) &&
          ::fsync(out.get()) == 0 && out.close())) {
        const int error = errno;
        copy.Discard();
        errno = error;
        return std::nullopt;
    }
    return copy;
}

void BesideCopy::Discard() {
    if (folder_.empty())
        return;
    const int error = errno;
    // Only the copy we wrote: after an exchange that could not be undone the name may hold
    // another file, which stays.
    if (!temporary_.empty()) {
        struct stat named {};
        if (written_ && ::lstat(temporary_.c_str(), &named) == 0 &&
            named.st_dev == written_->device && named.st_ino == written_->inode)
            ::unlink(temporary_.c_str());
    }
    temporary_.clear();
    RemoveFolder();
    errno = error;
}

void BesideCopy::RemoveFolder() {
    // A folder that still holds a file that is not ours loses its mark, so that no later run
    // takes it for a killed run's.
    ::unlink((folder_ + RunMark).c_str());
    ::rmdir(folder_.c_str());
    UnregisterTemporary(folder_.substr(0, folder_.size() - 1));
    folder_.clear();
    lock_ = FileHandle();
}

bool BesideCopy::RenameOnto(const std::optional<FileIdentity>& expected, std::string* setAside) {
    return !temporary_.empty() && TookTheName(RenameOver(temporary_, target_, expected, setAside));
}

bool BesideCopy::RenameOntoFreeName() {
    return !temporary_.empty() && TookTheName(MoveWithoutReplacing(temporary_, target_));
}

bool BesideCopy::TookTheName(bool renamed) {
    if (!renamed) {
        const int reason = errno;
        Discard();
        errno = reason;
        return false;
    }
    temporary_.clear();
    RemoveFolder();
    // The rename is done; a folder that cannot be flushed does not undo it.
    SyncFolder(FolderOf(target_));
    return true;
}

bool WriteBesideAndRename(int in, const std::string& target, const GiveToNewFile& give,
                          const std::optional<FileIdentity>& expected, std::string* setAside) {
    std::optional<BesideCopy> copy = BesideCopy::Write(in, target, give);
    return copy && copy->RenameOnto(expected, setAside);
}

} // namespace tarsel
