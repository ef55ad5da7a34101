#pragma once

// Who holds a lock on a file, as the kernel lists every lock in /proc/locks. An engine that can't
// lock a database says only that the file is locked; whether the lock is another program's or
// one of this process's own (our engine meeting a file it already holds, through a name that was
// exchanged for that file's meanwhile) tells a busy database from a name that changed.

#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tarsel {

// The process ids of the locks /proc/locks's text `locks` lists on the file with inode number
// `inode`, on any device: a lock on another file system's file of the same number counts too, so
// that a doubt always falls on the side of the lock being someone's. A lock whose holder the
// kernel can't name (an open file description's lock: -1; a process outside our pid namespace: 0)
// comes out as such.
std::vector<pid_t> LockHoldersOf(std::string_view locks, ino_t inode);

// Whether a process other than this one holds a lock on the file with `inode`; true when the
// kernel's list can't be read.
bool LockedByAnotherProcess(ino_t inode);

} // namespace tarsel
