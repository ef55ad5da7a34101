#pragma once

// What a run leaves on disk while it works, and how a later run, or the process ending on a
// signal, removes it. A run holds an exclusive flock on its per-run folder and on every temporary
// copy it writes beside a file, for as long as it uses them; a lock that anyone can take again
// belongs to a run that has ended (killed, or crashed), so its files are nobody's any more.

#include "FileCopy.h"

#include <functional>
#include <string>
#include <vector>

namespace tarsel {

// The per-run folder ("tarsel-XXXXXX", mode 0700, path ending in "/") together with its lock.
struct RunFolder {
    std::string path;
    FileHandle lock;
};

// Creates the per-run folder inside parent (which ends in "/"), registers it (MakeRegistered) and
// locks it at once. Raises EOSError with the folder and the system's reason when it cannot.
// Unmarked: a later run removes it only when it is empty.
RunFolder MakeLockedRunFolder(const std::string& parent);

// The same, with the run's mark put in it in the same step, under the registry's lock: a folder
// that will hold the run's files is never there without its mark, whatever stops the process, so
// a later run can always tell it for one of ours and remove it once the run has ended. Its name
// starts with `prefix` (RunFolderPrefix in a temporary folder, BesideRunFolderPrefix beside the
// database).
RunFolder MakeMarkedRunFolder(const std::string& parent, const std::string& prefix = "tarsel-");

// Makes a fresh folder from `pattern` (a path ending in "XXXXXX"), locks it and puts the run's
// mark in it, registered as one step (see MakeRegistered). The path is empty (errno set, nothing
// left) when any step fails.
RunFolder MakeMarkedFolder(const std::string& pattern);

// Removes the running run's own folder: the given files in it, its mark, then the folder.
void RemoveRunFolder(const std::string& folder, const std::vector<std::string>& files);

// Marks a per-run folder as kept for the user (its files' path has been shown), so that later
// runs leave it alone, and unregisters it (MakeRegistered) in the same step: a stop signal's
// clean-up either ran before (and the process is ending: this never returns) or finds the folder
// kept, never a kept folder it has emptied.
void KeepRunFolder(const std::string& folder);

// Removes every per-run folder in temporaryFolder that a run of ours provably made and that has
// ended: its name is a run folder's, it belongs to this user with mode 0700 (or 0770 with the one
// ACL entry a run through a server gives that server's account), its lock is free, it is not
// kept, and it is empty or holds the run's mark and nothing but the run's own files (the mark,
// backup and restored files by their names, each this user's or that account's with no other
// name; the mark this user's and empty, the backup file the backup's pipe or a file empty or
// beginning as a backup stream, the restored file empty or a Firebird database as far as the
// engine wrote it; in a folder without the server's entry, where nobody else can have put it, the
// restored file possibly already given the database's owner by a run killed during the swap). A
// folder with anything else in it stays whole, and so does any of `neverRemoved` (the database's
// and the safety copy's folders). The folders looked at are those whose name starts with
// `prefix`: run folders of a temporary folder, or, with BesideRunFolderPrefix, those a run through
// a server made beside the database (which may carry the set-group-ID bit of the database's
// folder).
void RemoveLeftoversOfEndedRuns(const std::string& temporaryFolder,
                                const std::vector<std::string>& neverRemoved = {},
                                const std::string& prefix = "tarsel-");

// The names in a folder held open, but "." and "..".
std::vector<std::string> EntryNames(int folder);

// The mark in a folder that holds a run's files; a user's folder lacks it.
inline constexpr const char* RunMark = ".tarsel-run";
// The folder in a run's folder where the child of a move to Firebird 4's format (Firebird 3's
// engine, see defrag/Firebird3Child.h) keeps its engine's lock files: a folder of the runner's
// holding only plain files of the runner's with no other name.
inline constexpr const char* Firebird3LockFolder = "firebird3";
// The start of the name of a run's own folder beside the database (EngineName.h).
inline constexpr const char* EngineNameFolderPrefix = ".tarsel-";
// The start of the name of a run's folder beside the database (RunFolderPlace.h).
inline constexpr const char* BesideRunFolderPrefix = ".tarsel-run-";
// The start of the name of the folder a copy beside its target is written in (BesideCopy).
inline constexpr const char* CopyFolderPrefix = ".tarsel-copy-";
// The name the database's file has while it is moved aside, in a copy folder beside it
// (RenameOver; runs before put it in their folder in the temporary folder).
inline constexpr const char* SetAsideName = ".tarsel-aside";

// Removes every engine-name folder (".tarsel-XXXXXX") in `folder` that a run of ours provably made
// and that has ended: this user's, mode 0700 or 0711, its lock free, and empty or holding the
// run's mark (this user's empty file with no other name) and at most one other entry, a Firebird
// database that still has another name. The link is a name of the database (or of the file the
// database was then): removing it loses nothing while another name holds the file, and the folder
// stays whole when it would be the file's last name.
void RemoveEngineNamesOfEndedRuns(int folder);

// Whether a run that is still working holds an engine name of `file` in `folder`: the file's
// other name is then that run's, not a user's hard link.
bool RunningRunNames(int folder, const FileIdentity& file);

// Removes every copy folder (".tarsel-copy-XXXXXX") beside target that a run of ours provably
// made and that has ended: this user's, mode 0700, its lock free, and empty or holding the run's
// mark (this user's empty file with no other name) and at most the copy, a file with no other
// name under target's name that is empty or begins as a Firebird database does: a safety copy or
// a copy of the restored database that an ended run did not get to rename. Any other file stays,
// whatever its name.
void RemoveLeftoverCopies(const std::string& target);

// The database files that ended runs left moved aside (".tarsel-aside": a run killed between
// moving the database's name aside and putting the new file in, or whose file could not go back
// under a name taken meanwhile, where the file system can't exchange two names), in this user's
// ended run folders in temporaryFolder and run and copy folders in databaseFolder. Nothing removes
// them: they are shown to the user, who moves one back.
std::vector<std::string> DatabasesSetAsideByEndedRuns(const std::string& temporaryFolder,
                                                      const std::string& databaseFolder);

// Makes a temporary path of the running run (a file, or a folder with files) with `make`, which
// returns it (empty when it made nothing), and registers it in the same step, so that
// RemoveRegisteredTemporaries, run when the process is told to end, never misses a path that
// exists: it waits until the path is made and registered. Once RemoveRegisteredTemporaries has
// run, MakeRegistered makes nothing and never returns: the process is ending. Thread-safe.
// `make` gives the identity of what it made too, read from the descriptor it made it with: the
// clean-up removes only what its path still leads to then, since a name in a folder others may
// write can be exchanged for one of theirs (or another of the user's) meanwhile.
struct MadeTemporary {
    std::string path; // empty: nothing made
    FileIdentity identity;
};
std::string MakeRegistered(const std::function<MadeTemporary()>& make);
void UnregisterTemporary(const std::string& path);
void RemoveRegisteredTemporaries();

} // namespace tarsel
