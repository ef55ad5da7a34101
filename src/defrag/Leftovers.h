#pragma once

// What a run leaves on disk while it works, and how a later run, or the process ending on a
// signal, removes it. A run holds an exclusive flock on its per-run folder and on every temporary
// copy it writes beside a file, for as long as it uses them; a lock that anyone can take again
// belongs to a run that has ended (killed, or crashed), so its files are nobody's any more.

#include "FileCopy.h"

#include <string>

namespace tarsel {

// The per-run folder ("tarsel-XXXXXX", mode 0700, path ending in "/") together with its lock.
struct RunFolder {
    std::string path;
    FileHandle lock;
};

// Creates the per-run folder inside parent (which ends in "/") and locks it at once. Raises
// EOSError with the folder and the system's reason when it cannot.
RunFolder MakeLockedRunFolder(const std::string& parent);

// Marks a per-run folder as kept for the user (its files' path has been shown), so that later
// runs leave it alone.
void KeepRunFolder(const std::string& folder);

// Removes every per-run folder in temporaryFolder that belongs to this user, whose lock is free
// and that is not kept, with the files in it.
void RemoveLeftoversOfEndedRuns(const std::string& temporaryFolder);

// Removes every unlocked "<target>.tarsel-XXXXXX" file beside target: a safety copy or a copy of
// the restored database that an ended run did not get to rename.
void RemoveLeftoverCopies(const std::string& target);

// A temporary path of the running run (a file, or a folder with files), removed by
// RemoveRegisteredTemporaries when the process is told to end. Thread-safe.
void RegisterTemporary(const std::string& path);
void UnregisterTemporary(const std::string& path);
void RemoveRegisteredTemporaries();

} // namespace tarsel
