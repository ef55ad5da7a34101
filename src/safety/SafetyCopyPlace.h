#pragma once

// Where the safety copy goes, and whom the run trusts to have said so. The ".bak" name may be a
// symbolic link (to a backup disk, as its user made it), but a link is followed only when the
// account that made it is trusted: root, the account the run runs as, or the database file's
// owner; so is every link met on the way to its end. What the copy then replaces there must be a
// plain file of one of those accounts that no process holds open (an engine's flock on it, or a
// descriptor of any process this one may look into): another database in use, or a file another
// account keeps, is never replaced.
//
// Calling sequence: SafetyCopyPlace before the engine first attaches (a refusal then changes
// nothing), again once the database is locked (the copy is written where it leads), and again
// just before the copy takes the name (a link re-pointed or replaced meanwhile, or a file opened
// there meanwhile, stops the rename); the copy then replaces only the file this last look found
// (BesideCopy::RenameOnto with its identity), or takes a name that is still free
// (BesideCopy::RenameOntoFreeName).

#include "FileCopy.h"

#include <optional>
#include <string>
#include <sys/types.h>

namespace tarsel {

// Where the copy takes its name: a path without links, and the file it replaces there.
struct CopyPlace {
    std::string path;
    std::optional<FileIdentity> replaced; // none: a free name, the copy is the first one there

    bool operator==(const CopyPlace& other) const;
};

// Where a safety copy named `name` of a database owned by `databaseOwner` goes: the name itself
// when it is a plain file or free, or where its symbolic links lead (followed to their end, so
// that a link to another disk is never replaced by a plain file). Empty, with one sentence in
// Polish naming the path in `failure`, when the name is or leads to a folder or anything that is
// not a regular file, can't be followed, passes a link of an account that is not trusted (the
// link, where it leads and its owner named), or ends at a file of such an account or one that is
// held open.
std::optional<CopyPlace> SafetyCopyPlace(const std::string& name, uid_t databaseOwner,
                                         std::string& failure);

// Whether any process holds the file open that `fd` (this process's own look at it) has open: a
// flock taken on it (every Firebird engine takes one on each database it opens), or a descriptor
// of it in any process whose descriptors this one may read under `proc` (all of them when run by
// root), this process's other descriptors included.
bool HeldOpen(int fd, const std::string& proc = "/proc");

} // namespace tarsel
