#pragma once

// The move of a Firebird 3 database (on-disk structure 12) to the format of the installed
// Firebird 4 (13), which Debian 13 needs of every database Debian 12 left: Firebird 4 can't open
// the older file at all. Asked for by the administrator only ("/U", or the window's offer where
// the run otherwise refuses the file); the step can't be undone, so the original stays as the
// safety copy. Pure: what the file's header page and the installed engines say in, the decision
// and its texts out.
//
// How the two engines meet: a process has one configuration root (FIREBIRD), and Firebird 4's
// client library, which the run loads, finds Firebird 3's engine (the provider Engine12) only in
// a root whose configuration names it. Debian's firebird3.0-server-core installs such a root
// beside Firebird 4's, and Debian's own wrappers (gbak --fb-ver 3.0) run Firebird 3's programs on
// Firebird 4's client library with FIREBIRD set to it. The run does the same with a child process
// of its own: the running program itself (the kernel's /proc/self/exe, never a path another
// account could plant), started with FIREBIRD set to that root once every folder and file of it
// that decides what the child loads is found to be root's and writable by nobody else, and with
// a lock folder of the run's own, so that the two engines' shared memory never meet. The child's
// Firebird 3 engine looks at the database and writes its backup into the run's pipe; the run's
// own Firebird 4 engine restores from that pipe into the new file, exactly as the compaction's
// restore does. No system file is changed: plugins.conf and the Providers of Firebird 4's root
// stay as the administrator left them.
//
// Only the child's first look opens the database itself (writing the engine's counters, as every
// look does); from the run's lock to the swap the lock stays held (no engine anywhere can attach
// meanwhile), and the engine reads a copy of the locked file in the run's own folder. So the move
// never writes the database's data, a kill at any moment leaves it whole under its name, and what
// the backup read is the file the swap replaces.

#include <optional>
#include <string>
#include <utility>

namespace tarsel {

// An on-disk structure version: major and minor.
using OdsVersion = std::pair<int, int>;

// The version a database's header page carries (its first bytes: the page type 1, and at byte
// 18 the major version with Firebird's flag 0x8000, at byte 64 the minor; little-endian as the
// engines of this machine write it). Nothing for bytes that are no Firebird header page.
std::optional<OdsVersion> OdsOfHeaderPage(const std::string& firstBytes);

// The version the engine of a Firebird series writes ("3.0": 12.0, "4.0": 13.0, "5.0": 13.1).
std::optional<OdsVersion> OdsWrittenBySeries(const std::string& series);

enum class MoveVerdict {
    Move,            // ODS 12 to the installed Firebird 4's ODS 13, Firebird 3's engine at hand
    AlreadyCurrent,  // the file is in the installed engine's format: nothing to do
    TooOld,          // older than ODS 12: Firebird 3's engine can't read it either
    TooNew,          // newer than the installed engine's format
    NoFirebird3,     // ODS 12, but Firebird 3's engine is not installed
    NotOnThisSeries, // the installed engine is no Firebird 4 (Debian 12's Firebird 3)
    NotADatabase,    // the header page names no version
};

struct MoveFacts {
    std::optional<OdsVersion> file;      // from the header page
    std::optional<OdsVersion> installed; // the version the build's Firebird series writes
    bool firebird3Engine = false;        // Firebird 3's engine found and trusted
};

MoveVerdict DecideMove(const MoveFacts& facts);

// The package that brings Firebird 3's engine to Debian 13.
inline constexpr const char* Firebird3EnginePackage = "firebird3.0-server-core";

// What the run says instead of moving, in Polish, with the database as the user named it and the
// reason it found (`why`: which file of Firebird 3's root is not to be trusted, for NoFirebird3;
// may be empty). Nothing for Move.
std::optional<std::string> MoveRefusalText(MoveVerdict verdict, const MoveFacts& facts,
                                           const std::string& named, const std::string& why = {});

// Not enough room for the move: `needed` and `available` bytes in `folder`.
std::string MoveSpaceText(const std::string& folder, long long needed, long long available);

// Whether the window offers the move for a refusal of the file's on-disk structure: an ODS 12
// file where Firebird 4 is installed.
bool OfferMove(const MoveFacts& facts);

// The window's question before the move, and the closing note after it: what Firebird 4 changed
// by itself in the new file.
std::string MoveQuestionText(const std::string& named);
std::string MoveDoneText(const std::string& copyName);

} // namespace tarsel
