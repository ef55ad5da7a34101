#pragma once

// The run's exclusive hold on the database file. Every Firebird engine takes a flock on each
// database it opens (exclusive in the embedded engine and SuperServer, shared in Classic), so a
// non-blocking exclusive flock of our own succeeds only while no engine, ours included, has the
// file open, and keeps every engine out while we hold it. flock conflicts between separate opens
// even inside one process, so the run must let go before its own engine opens the database.

#include "FileCopy.h"
#include "services/Errors.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <sys/types.h>

namespace tarsel {

// What tells a changed database file from an untouched one: its identity, size, modification time
// and first bytes (the header page, which an engine rewrites on every attachment).
struct FileState {
    dev_t device = 0;
    ino_t inode = 0;
    nlink_t links = 0; // its names
    std::int64_t size = 0;
    timespec modified{};
    std::string head;

    bool operator==(const FileState& other) const;
};

class DatabaseLock {
public:
    // Raises EFOpenError "Cannot open file \"%s\". %s" when the file cannot be opened or locked;
    // the text names `shownName` when given (the user's name for a file reached another way).
    static DatabaseLock Acquire(const std::string& fileName, const std::string& shownName = {});
    // Empty when the file cannot be opened or locked; errno tells why.
    static std::optional<DatabaseLock> TryAcquire(const std::string& fileName);

    // The lock of a description that already holds it (one handed over by the engine, see
    // EngineDescriptor.h); empty when it does not hold an exclusive flock.
    static std::optional<DatabaseLock> Adopt(FileHandle file);

    std::int64_t Size() const;
    FileState State() const;
    // A path that opens the locked file itself, whatever its names have become.
    std::string Path() const;

private:
    explicit DatabaseLock(FileHandle file) : file_(std::move(file)) {}
    FileHandle file_; // closing it drops the lock
};

// The error of a database that is open elsewhere: EFOpenError "Cannot open file \"%s\". %s" with
// the file's full path and the system's reason.
EFOpenError OpenError(const std::string& fileName, int error);

// The state of a file read without a lock; empty when it cannot be read.
std::optional<FileState> ReadFileState(const std::string& fileName);

} // namespace tarsel
