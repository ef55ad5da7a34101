#pragma once

// The run's custody of the database from its first lock to the swap, and the one place that
// answers "may this file be replaced by the restored one?".
//
// The argument, step by step:
// 1. The run starts by taking an exclusive flock on the database. Every Firebird engine flocks the
//    files it opens, so while we hold it nobody is attached, in any engine mode, and nobody can
//    attach. The file's identity (device, inode) is taken here.
// 2. The jobs need the engine to open the database, so the lock is given up and a watch attachment
//    of our own is opened at once and kept until the jobs have ended (in the embedded engine's
//    default mode that alone keeps every other process out). Its first reading proves that no
//    other user is attached (the engine's monitoring, which the owner and administrators see
//    whole) and no transaction older than its own is still active, and takes its attachment id
//    and the next transaction number. Every attachment takes the next id and every transaction the
//    next number, so a writer who is not in the backup's snapshot moves these counters after it.
// 3. After the jobs the watch lets go and the lock is taken again: from here no engine can attach.
//    Under the lock the engine's header report (which the engine reads without attaching) must
//    show the counters moved by exactly what the backup used, so nobody else attached or started
//    a transaction since the first reading, also not in the gap between our engine closing the
//    file and our lock. The locked file must be the one of step 1.
// 4. Just before the swap, under the lock, the file's state must be as step 3 found it (no plain
//    write), and the path must still name the locked file.
// A test can act at each moment of `RunPoint` through `reached`, which is called before the
// reading that the moment guards.

#include "DatabaseLock.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarsel {

class DatabaseWatch;
class RunWindow;

// Moments of a run at which a test may act (for example attach and commit from another process).
enum class RunPoint {
    LockReleased,  // the first lock is given up; the watch is not attached yet
    BackupEnded,   // the backup job has ended; nothing has been read since
    RestoreEnded,  // the restore job has ended; the second reading has not been taken
    WatchReleased, // the watch has let go; the lock is not taken again yet
    BeforeReplace, // under the lock again, just before the last comparison and the swap
};

// The engine's counters as one attachment reads them.
struct CounterReading {
    std::int64_t attachmentId = 0;
    std::int64_t nextTransaction = 0;
};

// What the run's own jobs add to the counters between the two readings.
struct OwnActivity {
    std::int64_t attachments = 0;
    std::int64_t transactions = 0;
};

// Which counters prove that nobody else was at work. Both, where the engine runs in this process
// in Classic mode. Attachments only, where a server does the jobs: its garbage collector starts
// transactions of its own, but every other user needs an attachment, and one made before the
// watch's is seen when the watch starts (see LetTheEngineIn). Transactions only, where the watch
// had to let go before the backup: opening the database again adds the engine's own attachments.
enum class Counters { Both, Attachments, Transactions };

// True when the judged counters moved by exactly the run's own activity: nobody else attached or
// started a transaction between the two readings.
bool OnlyOwnActivity(const CounterReading& first, const CounterReading& second,
                     const OwnActivity& own, Counters judged = Counters::Both);

class DatabaseCustody {
public:
    using WatchFactory = std::function<std::unique_ptr<DatabaseWatch>(const std::string&)>;
    using HeaderReader = std::function<CounterReading(const std::string&)>;
    using Reached = std::function<void(RunPoint)>;

    // Step 1. Raises EFOpenError "Cannot open file ..." when the database is open elsewhere.
    // enginePath is the path the engine is given (the absolute one).
    DatabaseCustody(const std::string& database, std::string enginePath, WatchFactory openWatch,
                    HeaderReader readHeader, Reached reached);
    ~DatabaseCustody();
    DatabaseCustody(const DatabaseCustody&) = delete;
    DatabaseCustody& operator=(const DatabaseCustody&) = delete;

    // The lock, while it is held (before LetTheEngineIn and after TakeBack).
    const DatabaseLock& Lock() const { return *lock_; }

    // Step 2. False when another user is attached or has a transaction active: the run must not
    // go on. Raises the engine's error when the database cannot be attached.
    bool LetTheEngineIn();
    // A database in single-user shutdown takes one attachment at a time, so the watch must let go
    // before the backup attaches. Other users are then still proven absent by the transaction
    // counter (they can only write in a transaction), but not by the attachment id, which also
    // moves by the engine's own helpers when it opens the database again.
    void LetGoOfTheWatch();
    // Step 3, after the jobs. Waits at most waitMilliseconds for our own engine to let go of the
    // file, handling window events. False when anybody else attached, wrote or replaced the file,
    // or the lock stayed out of reach. Raises the engine's error when the header cannot be read.
    bool TakeBack(RunWindow& window, int waitMilliseconds, const OwnActivity& own);
    // Step 4, under the lock just before the swap.
    bool MayReplace() const;
    // Ends the watch and drops the lock; the custody is over (after the swap or a failure).
    void Release();

private:
    void EndWatch();
    Counters Judged() const;

    std::string database_;
    std::string enginePath_;
    WatchFactory openWatch_;
    HeaderReader readHeader_;
    Reached reached_;
    std::optional<DatabaseLock> lock_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::unique_ptr<DatabaseWatch> watch_;
    CounterReading first_;
    bool attachmentsCount_ = true;   // the watch was held through the jobs
    bool engineElsewhere_ = false;   // a server holds the database for the watch
    std::optional<FileState> taken_; // the file as step 3 found it under the lock
};

} // namespace tarsel
