#pragma once

// How the engine inside this process holds a database file while an attachment of ours is open.
// The embedded engine's default mode takes an exclusive flock on the file; in Classic mode it
// takes a shared one; a server holds the file in its own process, where we can't see it.

#include "FileCopy.h"

#include <sys/types.h>

namespace tarsel {

enum class EngineHold { ElsewhereOrNone, Shared, Exclusive };

struct EngineDescriptor {
    EngineHold hold = EngineHold::ElsewhereOrNone;
    int fd = -1; // the engine's own descriptor, while it keeps the file open
};

// Looks through this process's descriptors for one open on the file (device, inode).
EngineDescriptor FindEngineDescriptor(dev_t device, ino_t inode);

// A descriptor of our own that shares the engine's open file description, and with it the
// engine's flock, which then outlives the engine closing its own descriptor: the file passes from
// the engine's exclusive lock to ours without a moment in which another process could take it.
// Invalid when the engine no longer holds the file exclusively.
FileHandle TakeOverExclusiveLock(const EngineDescriptor& engine);

} // namespace tarsel
