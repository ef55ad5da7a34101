#pragma once

// The run's custody of the database from its first lock to the swap, and the one place that
// answers "may this file be replaced by the restored one?".
//
// The database is one file: the one its name led to when the run locked it. The name is resolved
// once (DatabaseFile: its folder held open, links followed), the engine is given a name of the
// run's own that nobody else can move (EngineName), the file's identity (device, inode) is taken
// under the first lock, and every later step is judged against that identity, never against what
// a name leads to at the time.
//
// The argument, step by step:
// 1. The run starts by taking an exclusive flock on the database. Every Firebird engine flocks the
//    files it opens, so while we hold it nobody is attached, in any engine mode, and nobody can
//    attach. The lock is taken through the run's own name, which the first look used too. The
//    file's identity is taken here, the user's name must lead to it, and the engine's report
//    of the header gives the settings and state the database had at the start.
// 2. The jobs need the engine to open the database, so the lock is given up and a watch attachment
//    of our own is opened at once and kept until the jobs have ended (in the embedded engine's
//    default mode that alone keeps every other process out). The engine must name the locked file
//    as the one it opened for the watch (a path is resolved again by the engine, and may meanwhile
//    lead elsewhere). The watch's first reading proves that no other user is attached (the
//    engine's monitoring, which the owner and administrators see whole) and no transaction older
//    than its own is still active, and takes its attachment id and the next transaction number.
//    Every attachment takes the next id and every transaction the next number, so a writer who is
//    not in the backup's snapshot moves these counters after it. Through a server, a second,
//    short attachment tells first whether the server serves each attachment in a process of its
//    own (Classic mode), where a fresh process's own reading of the user mappings takes ids too:
//    the second measures how many each attachment takes (see PerProcessActivity), and the counts
//    start after it.
// 3. After the jobs, while the watch still holds the locked file, its transaction counter must
//    have moved by exactly the backup's own transaction: so the backup read this file, not one
//    that its path led to meanwhile. Then the watch lets go and the lock is taken again through
//    the run's own name: from here no engine can attach. Under the lock the engine's header
//    report (which the engine reads without attaching) must show the counters moved by exactly what
//    the backup used, so nobody else attached or started a transaction since the first reading,
//    also not in the gap between our engine closing the file and our lock, and the settings and
//    state as at the start (a read-only database's header counters never move, so there they must
//    be those of step 1: nobody can write it without making it writable first, which moves them).
//    The locked file must be the one of step 1. The engine is done with
//    the file: the run's own name is removed, and the user's names are the file's only ones.
// 4. Just before the swap, under the lock, the file's state must be as step 3 found it (no plain
//    write), and the folder's entry and the user's name must still lead to the locked file. The
//    swap replaces only that file (Target).
// Where the engine never needs the database itself (the move to Firebird 4's format, whose engine
// reads a copy made under the lock, see DiskFormatMove.h), steps 2 and 3 are one: KeepTheLock
// holds the first lock to the swap, and no engine anywhere can attach meanwhile.
// A test can act at each moment of `RunPoint` through `reached`, which is called before the
// reading that the moment guards.

#include "DatabaseFile.h"
#include "DatabaseLock.h"
#include "DatabaseSwap.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarsel {

class DatabaseWatch;

// Moments of a run at which a test may act (for example attach and commit from another process).
enum class RunPoint {
    OwnNameMade,   // the run's own name of the database is made; nothing has read it yet
    LockReleased,  // the first lock is given up; the watch is not attached yet
    WatchAttached, // the watch has taken its first reading; the backup job is not started yet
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

// What the run's own attachments add to the counters where each takes `idsPerAttachment` ids: one
// where the engine serves them in one process; more where a server serves each attachment in a
// process of its own (Classic mode), since Firebird keeps a database's user mappings cached per
// process and a fresh process reads them through attachments of its own before it makes the one
// asked for (Firebird 3: two ids an attachment). The custody measures it with an attachment of
// its own before the count starts.
OwnActivity PerProcessActivity(const OwnActivity& own, std::int64_t idsPerAttachment);
// The most ids one attachment of a fresh server process may take.
inline constexpr std::int64_t kMostIdsPerAttachment = 4;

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

// The engine's report of a database's header page, read without attaching.
struct HeaderReading {
    CounterReading counters;
    std::string settings; // settings and state, as the report words them
};

// The identity of a file as the engine names it (fb_info_db_file_id): the bytes of its device and
// inode numbers, in hexadecimal.
std::string EngineFileId(const FileIdentity& file);

class DatabaseCustody {
public:
    using WatchFactory = std::function<std::unique_ptr<DatabaseWatch>(const std::string&)>;
    using HeaderReader = std::function<HeaderReading(const std::string&)>;
    using Reached = std::function<void(RunPoint)>;
    // What the run does between two tries for the lock, for at most this many milliseconds (the
    // window handles its events there).
    using WaitForEvents = std::function<void(int milliseconds)>;

    // Step 1. Raises EFOpenError "Cannot open file ..." when the database is open elsewhere.
    DatabaseCustody(DatabaseFile database, WatchFactory openWatch, HeaderReader readHeader,
                    Reached reached);
    ~DatabaseCustody();
    DatabaseCustody(const DatabaseCustody&) = delete;
    DatabaseCustody& operator=(const DatabaseCustody&) = delete;

    // The lock, while it is held (before LetTheEngineIn and after TakeBack).
    const DatabaseLock& Lock() const { return *lock_; }
    // False when the name did not lead to the locked file when it was locked.
    bool Named() const { return named_; }
    // The header's settings and state under the first lock.
    const std::string& SettingsAtStart() const { return settings_; }
    // The path the engine is given now: the run's own name of the file, or the user's name
    // through wherever the held folder is (DatabaseFile).
    std::string EnginePath() const { return database_.EnginePath(); }
    // A path to the locked file for this process's own calls, also while the lock is given up.
    std::string OwnPath() const { return database_.OwnPath(); }
    // What the swap may replace: the locked file, reached through its held folder.
    SwapTarget Target() const;

    // Step 2. False when another user is attached or has a transaction active: the run must not
    // go on. Raises the engine's error when the database cannot be attached. A database that takes
    // one attachment at a time (single-user shutdown) gets no second attachment, and its
    // attachments are not counted (LetGoOfTheWatch).
    bool LetTheEngineIn(bool oneAttachmentAtATime = false);
    // A database in single-user shutdown takes one attachment at a time, so the watch must let go
    // before the backup attaches. Other users are then still proven absent by the transaction
    // counter (they can only write in a transaction), but not by the attachment id, which also
    // moves by the engine's own helpers when it opens the database again. The watch lets go of a
    // read-only database too (see the run): there the header's counters and settings, which
    // nobody can change without making it writable, prove it.
    void LetGoOfTheWatch();
    // Step 3, after the jobs. Waits at most waitMilliseconds for our own engine to let go of the
    // file, calling waitForEvents between tries. False when anybody else attached, wrote
    // or replaced the file, or the lock stayed out of reach. Raises the engine's error when the
    // header cannot be read.
    bool TakeBack(const WaitForEvents& waitForEvents, int waitMilliseconds, const OwnActivity& own);
    // Steps 2 and 3 where no engine of the run opens the database: the first lock stays held to
    // the swap, the file's state taken now is the one step 4 compares, and the run's own name
    // goes (the engine is done with it). False when the name no longer leads to the locked file.
    bool KeepTheLock();
    // Step 4, under the lock just before the swap.
    bool MayReplace() const;
    // Ends the watch and drops the lock; the custody is over (after the swap or a failure).
    void Release();

private:
    void EndWatch();
    Counters Judged() const;

    bool NameLeadsToTheFile() const;

    DatabaseFile database_;
    WatchFactory openWatch_;
    HeaderReader readHeader_;
    Reached reached_;
    std::optional<DatabaseLock> lock_;
    FileIdentity file_;
    bool named_ = false;
    std::string settings_;          // the header's settings and state at the start
    CounterReading headerCounters_; // and its counters
    std::unique_ptr<DatabaseWatch> watch_;
    CounterReading first_;
    bool attachmentsCount_ = true;      // the watch was held through the jobs
    bool engineElsewhere_ = false;      // a server holds the database for the watch
    std::int64_t idsPerAttachment_ = 1; // more where it serves each in a process of its own
    std::optional<FileState> taken_;    // the file as step 3 found it under the lock
};

} // namespace tarsel
