#pragma once

// The run's small file functions. Each keeps one system call sequence behind one function.

#include "FileCopy.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace tarsel {

// As the kernel follows symbolic links: at most this many on one way.
inline constexpr int kMostLinksFollowed = 40;

// The user's temporary folder: TMPDIR when set and not empty, else /tmp, always ending in "/".
std::string GetTempDir();

// Points the engine's own temporary files (the sort files of a restore's index builds, opened and
// unlinked at once) at the run's temporary folder, as the run's other files are, unless the user
// chose a folder for them (FIREBIRD_TMP). Must be called before the engine is loaded and before
// any other thread runs: the engine reads the variable once.
void EngineTemporaryFilesFollowTheRun();

// Length of the file in bytes. Fails while any other handle holds the file open with a lock, as
// every Firebird engine holds its open databases: takes a non-blocking exclusive flock and raises
// EFOpenError "Cannot open file \"<full path>\". <system's reason>" when it cannot.
std::int64_t FileSizeBytes(const std::string& fileName);

// Copies source to target, replacing a file of that name without ever tearing it: the copy is
// written to a temporary name where target leads (SafetyCopyPlace, with source's owner as the
// database's), flushed, given the source's permissions and renamed onto the file found there. Uses
// a reflink or copy_file_range where the file systems offer them. Returns false (errno tells why)
// and leaves the target as it was when any step fails.
bool CopyDbFile(const std::string& source, const std::string& target);

// A safety copy written under its temporary name, or why not.
struct WrittenCopy {
    std::optional<BesideCopy> copy;
    std::string failure; // in Polish, with the path and the system's reason; empty with a copy
};

// The first half of CopyDbFile: the copy written under its temporary name beside the target (a
// place SafetyCopyPlace found, SafetyCopyPlace.h), given the permissions of the source
// (FilePermissions: owner, group, mode, access ACL, user and security attributes;
// SafetyCopyPermissions says whose the copy is when the runner may not give it the source's owner)
// and flushed; the target stays as it was until the copy is renamed onto it
// (BesideCopy::RenameOnto). Without a copy (nothing left behind) when any step fails or a
// permission can't be given; a permission the runner can't give is known before anything is
// copied.
WrittenCopy WriteSafetyCopy(const std::string& source, const std::string& target);

// Creates a fresh folder "tarsel-XXXXXX" (mode 0700) inside parent, which ends in "/", and returns
// its path ending in "/". Raises EOSError with the folder and the system's reason when it cannot.
std::string MakeRunFolder(const std::string& parent);

// Whether an account other than `runner` (and root) may rename or replace entries in a folder
// of this owner and mode: its owner is another account, or its group's or others' write bit is
// set without the sticky bit. Such an account could move the run's folder aside and put files of
// its own under the run's names (pipes that read the backup stream).
bool OthersMayReplaceEntries(uid_t owner, mode_t mode, uid_t runner);

// A folder or symbolic link on the way to a folder that a trust test rejected.
struct UntrustedStep {
    std::string path; // as the way reaches it, every link before it followed
    bool link = false;
    uid_t owner = 0;
};

// Follows `path` (made absolute) from "/" one entry at a time as the kernel does, the target of
// every symbolic link followed in turn, and returns the first folder that `folderTrusted` or link
// that `linkTrusted` rejects. The owner of a link may point it anywhere at any time, so a link is
// judged by its owner as a folder is. Nothing when every step passes, and nothing when the way
// can't be followed (an entry missing, not a folder, too many links): the step that uses the
// folder then fails with the system's reason.
using TrustedStep = std::function<bool(const std::string& step, const struct stat& info)>;
std::optional<UntrustedStep> FirstUntrustedOnTheWay(const std::string& path,
                                                    const TrustedStep& folderTrusted,
                                                    const TrustedStep& linkTrusted);

// The failure text for a temporary folder that others may change (OthersMayReplaceEntries), or
// that lies in a folder others may change: they could rename it aside and put one of theirs under
// its name; the same for a symbolic link on its way (in its path or in a link's target) that
// belongs to an account other than the runner and root, which could point it elsewhere after the
// check. Nothing for one that only the runner and root may change on its whole way, or one that
// can't be reached (the run's own folder then fails with the reason).
std::optional<std::string> SharedTemporaryFolderRefusal(const std::string& folder);

// Whether a rename can move `path` into `folder`. One file system is not enough: the two must be
// reached through one mount, since a bind mount or systemd's PrivateTmp shows the same file system
// through another mount and rename refuses to cross it (EXDEV). Judged by device where the kernel
// does not tell the mount.
bool OnOneMount(const std::string& path, const std::string& folder);

// The folder part of a path ("." when there is none); used to flush a folder after a rename.
std::string FolderOf(const std::string& path);

// Flushes a folder's entries to disk; false when it cannot.
bool SyncFolder(const std::string& folder);

// The run's failure text for a name that is not a regular file: none there, a folder or another
// kind of entry. (A name that can't be reached at all has its own text, with the system's reason.)
std::string NotAFileText(const std::string& path);

// Path made absolute against the current folder, without resolving links (for error texts).
std::string FullPath(const std::string& path);

} // namespace tarsel
