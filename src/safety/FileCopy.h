#pragma once

// Low-level pieces shared by the safety copy and the swap of the database.

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

namespace tarsel {

// Owns one file descriptor and closes it.
class FileHandle {
public:
    explicit FileHandle(int fd = -1) : fd_(fd) {}
    ~FileHandle();
    FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now; false (errno set) when close reports an error, which can be a delayed write
    // error.
    bool close();

private:
    int fd_;
};

// Queues the dirty pages of `length` bytes from `from` (0: to the end) for writing without waiting
// for the disk, so that a later flush finds less to write. Errors are left for that flush to
// report. Does nothing where the system cannot start a write-out on its own.
void StartWritingOut(int fd, off_t from = 0, off_t length = 0);

// Copies everything of `in` into `out` (both at offset 0): a reflink where the file system can
// share blocks, else copy_file_range, else sendfile (between file systems), else plain reads and
// writes. The copied data is queued for writing as the copy goes on. False with errno on failure.
bool CopyContents(int in, int out);

// Gives a new file (open as fd) what it must carry before it takes the target's name; false when
// it cannot (the caller keeps the reason).
using GiveToNewFile = std::function<bool(int fd)>;

// The device and inode of the one file that a rename may replace.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
};

// Renames `from` onto `target`, but only over the file `expected` names when one is given: the two
// are exchanged atomically and the file that comes out must be that one, or the exchange is undone
// and false returned (errno ESTALE), so that a file moved onto the name meanwhile is never lost:
// the undo is repeated until `from` holds the file it held before, also while the name keeps
// changing. `from` must lie in a folder of the run's own, on target's mount.
// Where the file system cannot exchange (exFAT through FUSE, some network file systems), the file
// under target's name is first moved aside into a folder of its own beside target (".tarsel-copy-
// XXXXXX/.tarsel-aside", marked and locked), checked there, and `from` takes the free name only by
// a rename that never replaces (or a hard link): another file that takes the name meanwhile keeps
// it, and what was moved aside goes back the same way. A file that can't go back (its name taken
// meanwhile) stays aside, its folder no longer marked as ours, and `setAside` gets its path: the
// caller names it to the user, and later runs find it (Leftovers: DatabasesSetAsideByEndedRuns).
// Where the file system has neither (a plain rename that replaces whatever holds the name is all
// it offers), no name is touched: any step that put a file under a free name could replace one
// moved there an instant before. False with EOPNOTSUPP then.
bool RenameOver(const std::string& from, const std::string& target,
                const std::optional<FileIdentity>& expected, std::string* setAside = nullptr);

// What RenameOver may use, for tests: the system's offer, or as on a file system that can't
// exchange two names, or one that offers neither an exchange, a rename that never replaces, nor
// hard links.
enum class RenameCalls { Offered, WithoutExchange, PlainRenameOnly };
void UseRenameCallsForTests(RenameCalls calls);
// Tests: called once the name has been moved aside, before what was moved is looked at.
void OnMovedAsideForTests(std::function<void()> hook);
// Tests: called once the two names have been exchanged, before what came out is looked at.
void OnExchangedForTests(std::function<void()> hook);

// What the file system of `folder` offers RenameOver: an exchange (Offered), a rename that never
// replaces or a hard link (WithoutExchange), or neither. The kernel's own file systems (ext4, XFS,
// btrfs, tmpfs, F2FS) offer all; any other (FUSE, network, FAT) is asked by trying each call on
// two empty folders made in it (".tarsel-copy-XXXXXX", removed at once; one a killed process
// leaves is removed by a later run as any empty copy folder). Nothing when they can't be made. A
// test's choice (UseRenameCallsForTests) caps the answer.
std::optional<RenameCalls> RenameCallsIn(const std::string& folder);

// A whole copy written beside its target, in a folder of its own ("<folder of target>/
// .tarsel-copy-XXXXXX/<target's name>", mode 0700, marked like a run folder and held locked, so
// that a later run can tell a killed run's copy from any file of a user's, whatever its name) and
// registered for removal on a stop signal until it is renamed or discarded.
class BesideCopy {
public:
    // Writes a copy of `in`, gives it what `give` sets and flushes it; empty (errno set, nothing
    // left behind) when any step fails.
    static std::optional<BesideCopy> Write(int in, const std::string& target,
                                           const GiveToNewFile& give);
    BesideCopy(BesideCopy&& other) noexcept;
    BesideCopy& operator=(BesideCopy&& other) noexcept;
    ~BesideCopy(); // a copy that was not renamed is removed
    // Renames the copy onto target (see RenameOver) and flushes target's folder; on failure the
    // copy is removed, target is untouched and errno tells why. The copy's folder goes either way.
    bool RenameOnto(const std::optional<FileIdentity>& expected = std::nullopt,
                    std::string* setAside = nullptr);
    // The same where target was a free name: the copy takes it only while it is still free (errno
    // EEXIST when a file has come there meanwhile, which stays).
    bool RenameOntoFreeName();
    // Removes the copy and its folder now.
    void Discard();
    const std::string& Temporary() const { return temporary_; }

private:
    BesideCopy(std::string target, std::string folder, std::string temporary, FileHandle lock);
    // The folder and its mark; what came out of an exchange that could not be undone stays (see
    // RenameOver), in a folder no longer marked as ours.
    void RemoveFolder();
    // After the rename: the copy's folder goes either way, and a copy that did not take the name
    // with it (errno kept).
    bool TookTheName(bool renamed);

    std::string target_;
    std::string folder_;    // the copy's own folder, ending in "/"; empty once removed
    std::string temporary_; // the copy in it; empty once renamed or removed
    FileHandle lock_;       // the folder, locked
    std::optional<FileIdentity> written_; // the copy's file, once made
};

// Writes a copy of `in` to a fresh temporary name beside target, gives it what `give` sets,
// flushes it, renames it onto target (see RenameOver) and flushes target's folder. On any failure
// the temporary file is removed, target is untouched and errno tells why.
bool WriteBesideAndRename(int in, const std::string& target, const GiveToNewFile& give,
                          const std::optional<FileIdentity>& expected = std::nullopt,
                          std::string* setAside = nullptr);

} // namespace tarsel
