#include "DatabaseCustody.h"

#include "EngineDescriptor.h"
#include "RunWindow.h"
#include "services/DatabaseWatch.h"

#include <algorithm>
#include <chrono>
#include <sys/stat.h>

namespace tarsel {

namespace {

void Reach(const DatabaseCustody::Reached& reached, RunPoint point) {
    if (reached)
        reached(point);
}

// After the jobs our own engine may need a moment to close the database; a lock that stays out of
// reach after that means that someone else has opened it.
std::optional<DatabaseLock> LockAgain(const std::string& database, RunWindow& window,
                                      int waitMilliseconds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMilliseconds);
    // The engine usually lets go within a few milliseconds: short steps first, then longer ones.
    for (int step = 1;; step = std::min(2 * step, 20)) {
        if (auto lock = DatabaseLock::TryAcquire(database))
            return lock;
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        window.WaitForEvents(step);
    }
}

} // namespace

bool OnlyOwnActivity(const CounterReading& first, const CounterReading& second,
                     const OwnActivity& own, Counters judged) {
    const bool attachments = second.attachmentId - first.attachmentId == own.attachments;
    const bool transactions = second.nextTransaction - first.nextTransaction == own.transactions;
    switch (judged) {
    case Counters::Both:
        return attachments && transactions;
    case Counters::Attachments:
        return attachments;
    case Counters::Transactions:
        return transactions;
    }
    return false;
}

Counters DatabaseCustody::Judged() const {
    if (!attachmentsCount_)
        return Counters::Transactions;
    return engineElsewhere_ ? Counters::Attachments : Counters::Both;
}

DatabaseCustody::DatabaseCustody(const std::string& database, std::string enginePath,
                                 WatchFactory openWatch, HeaderReader readHeader, Reached reached)
    : database_(database), enginePath_(std::move(enginePath)), openWatch_(std::move(openWatch)),
      readHeader_(std::move(readHeader)), reached_(std::move(reached)),
      lock_(DatabaseLock::Acquire(database)) {
    const FileState state = lock_->State();
    device_ = state.device;
    inode_ = state.inode;
}

DatabaseCustody::~DatabaseCustody() {
    Release();
}

void DatabaseCustody::Release() {
    watch_.reset();
    lock_.reset();
}

bool DatabaseCustody::LetTheEngineIn() {
    lock_.reset(); // our own engine must open the database now
    Reach(reached_, RunPoint::LockReleased);
    watch_ = openWatch_(enginePath_);
    const EngineHold hold = FindEngineDescriptor(device_, inode_).hold;
    engineElsewhere_ = hold == EngineHold::ElsewhereOrNone;
    // Where other processes may share the file, nobody else may be attached now, and a writer
    // who was attached before the watch must not be in the middle of a transaction: the backup's
    // snapshot would not see what it commits later. Held exclusively by our engine, nobody can.
    if (hold != EngineHold::Exclusive &&
        (!watch_->NoOlderTransactionActive() || watch_->OtherUserAttachments() != 0))
        return false;
    first_ = {watch_->AttachmentId(), watch_->NextTransaction()};
    return true;
}

void DatabaseCustody::LetGoOfTheWatch() {
    attachmentsCount_ = !watch_;
    EndWatch();
}

void DatabaseCustody::EndWatch() {
    if (watch_)
        watch_->Detach();
    watch_.reset();
}

bool DatabaseCustody::TakeBack(RunWindow& window, int waitMilliseconds, const OwnActivity& own) {
    // Held exclusively by the engine of this process all along, the file passes to our lock
    // without a gap: nobody else can have attached, and the counters need not tell it.
    FileHandle handedOver;
    if (watch_)
        handedOver = TakeOverExclusiveLock(FindEngineDescriptor(device_, inode_));
    EndWatch();
    Reach(reached_, RunPoint::WatchReleased);
    if (handedOver.valid()) {
        // The engine's descriptor was found by the file's identity: no need to compare it again.
        lock_ = DatabaseLock::Adopt(std::move(handedOver));
        if (!lock_)
            return false;
        taken_ = lock_->State();
        return true;
    }
    lock_ = LockAgain(database_, window, waitMilliseconds);
    if (!lock_)
        return false;
    const FileState locked = lock_->State();
    if (locked.device != device_ || locked.inode != inode_)
        return false;
    const CounterReading now = readHeader_(enginePath_);
    if (!OnlyOwnActivity(first_, now, own, Judged()))
        return false;
    taken_ = locked;
    return true;
}

bool DatabaseCustody::MayReplace() const {
    if (!lock_ || !taken_)
        return false;
    const FileState now = lock_->State();
    if (now.device != device_ || now.inode != inode_ || !(now == *taken_))
        return false;
    // The path must still lead to the locked file, or the swap would replace another one.
    struct stat named {};
    return ::stat(database_.c_str(), &named) == 0 && named.st_dev == device_ &&
           named.st_ino == inode_;
}

} // namespace tarsel
