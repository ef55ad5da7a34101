#pragma once

#include "FileCopy.h"

#include <string>

namespace tarsel {

// How a swap ended. Made from a plain bool too, so that a stand-in for the swap can answer with
// one.
struct SwapOutcome {
    SwapOutcome(bool replacedNow = false) : replaced(replacedNow) {}
    explicit operator bool() const { return replaced; }

    bool replaced;
    // When nothing was replaced because the new file could not get every permission of the
    // original: which one it could not get, with the system's reason.
    std::string notKept;
    // Nothing was replaced because the database's name held another file by then (renamed or
    // exchanged meanwhile), and the restored file is still whole under its own name: the run
    // removes it and says the database changed.
    bool nameChanged = false;
    // Nothing was replaced because the file system offers no rename that can't replace another
    // file (see RenameOver).
    bool noSafeRename = false;
    // Where the file that held the database's name lies when it could not go back under it (see
    // RenameOver); empty when nothing was left aside.
    std::string setAside;
};

// The run's failure text for a swap that replaced nothing: the copy failure, and what could not
// be kept or that no safe rename was offered when that was the reason.
std::string SwapFailureText(const SwapOutcome& outcome);

// What follows any failure text of a swap that left a file aside: where it lies ("" when none).
std::string SetAsideText(const SwapOutcome& outcome);

// The one file a swap may replace.
struct SwapTarget {
    std::string path;            // its entry, reached through its held folder
    FileIdentity expected;       // the file the run locked and backed up
    std::string permissionsFrom; // a path that opens that very file (its lock's descriptor)
};

// Puts the restored database in place of the database file without ever writing into it: at every
// instant the database's entry names either the untouched original or the complete restored file.
// The restored file is flushed; where it and the database's folder are reached through one mount
// it is renamed over the database, otherwise (another file system, or the same one through
// another mount, as with a bind-mounted or private temporary folder) it is copied to a temporary
// name beside the database, flushed and renamed; then the database's folder is flushed. The rename
// exchanges the two atomically and undoes the exchange when the file that came out is not the
// expected one, so no other file is ever replaced. Without an exchange the name is moved aside
// beside the database, judged and taken by a rename that never replaces (RenameOver); a file that
// could not go back under the name is named in the outcome (setAside). Where the file system
// offers no rename that can't replace, nothing is touched (noSafeRename): the pre-flight
// (SwapPreflight.h) refuses such a database before any work, this is the last word. The new file
// gets exactly the original's permissions (FilePermissions: owner, group, mode, access ACL, user
// and security attributes) before it takes the name; when any step fails (those included) nothing
// is replaced, errno tells why and, where a permission could not be kept, the outcome names it.
SwapOutcome ReplaceDatabase(const std::string& restoredFile, const SwapTarget& target);

} // namespace tarsel
