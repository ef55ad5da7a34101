#pragma once

// The run's variant that moves a Firebird 3 database to the installed Firebird 4's format
// (safety/DiskFormatMove.h says why and how the two engines meet): the same sequence as a
// compaction, but another engine reads the database, from a copy made under a lock held to the
// swap, and the original is always kept as the safety copy. These are the pieces the sequence
// (Run.cpp) asks for at its steps.

#include "Firebird3Child.h"
#include "services/DatabaseInspector.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tarsel {

// What the run's stages share of a move: Firebird 3's engine for the children, and the copy of the
// locked file that it reads (in the run's folder, named as a restored file is, so that a later
// run removes it where this one was killed).
struct MoveState {
    Firebird3Engine engine;
    std::string engineCopy;
};

// The move asked for, judged before any engine attaches: the file's on-disk version from its
// header page (read through `ownPath`), the installed series, Firebird 3's root beside the client
// library. The refusal text (DiskFormatMove.h, with `named`, the database as the user gave it), or
// nothing with `engine.root` set (its lock folder is the run's to give).
std::optional<std::string> MoveRefusal(const std::string& ownPath, const std::string& named,
                                       Firebird3Engine& engine);

// Whether a run that failed on this file may offer the move: an ODS 12 file where Firebird 4 is
// installed.
bool MoveOfferedFor(const std::string& path);

// The copy Firebird 3's engine reads: the locked file's bytes (`lockedPath` opens it, see
// DatabaseLock::Path) written to `copy`, a new file of the runner's alone in the run's folder.
// Raises EOSError with the path and the system's reason.
void CopyForFirebird3(const std::string& lockedPath, const std::string& copy);

// The copy's facts as the first look's: the same database in the same state (its file and the
// process that served the look aside). Pure.
bool SameDatabase(const DatabaseFacts& first, const DatabaseFacts& copy);

// Room for the move in the run's folder: the copy Firebird 3's engine reads and the new file, each
// counted at the database's size; the Polish text when there is less.
std::optional<std::string> MoveSpaceShortage(const std::string& folder,
                                             std::optional<std::int64_t> freeBytes,
                                             std::int64_t databaseBytes);

// Removes Firebird 3's engine's lock files from its folder, then the folder.
void RemoveLockFolder(const std::string& folder);

} // namespace tarsel
