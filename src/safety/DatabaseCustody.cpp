#include "DatabaseCustody.h"

#include "EngineDescriptor.h"
#include "services/DatabaseWatch.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace tarsel {

namespace {

void Reach(const DatabaseCustody::Reached& reached, RunPoint point) {
    if (reached)
        reached(point);
}

template <class Number> void AppendHexBytes(std::string& text, const Number& number) {
    unsigned char bytes[sizeof number];
    std::memcpy(bytes, &number, sizeof number);
    static const char digits[] = "0123456789abcdef";
    for (unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0f];
    }
}

// After the jobs our own engine may need a moment to close the database; a lock that stays out of
// reach after that means that someone else has opened it.
std::optional<DatabaseLock> LockAgain(const std::string& database,
                                      const DatabaseCustody::WaitForEvents& waitForEvents,
                                      int waitMilliseconds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMilliseconds);
    // The engine usually lets go within a few milliseconds: short steps first, then longer ones.
    for (int step = 1;; step = std::min(2 * step, 20)) {
        if (auto lock = DatabaseLock::TryAcquire(database))
            return lock;
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        waitForEvents(step);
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

OwnActivity PerProcessActivity(const OwnActivity& own, std::int64_t idsPerAttachment) {
    return {idsPerAttachment * own.attachments, own.transactions};
}

Counters DatabaseCustody::Judged() const {
    if (!attachmentsCount_)
        return Counters::Transactions;
    return engineElsewhere_ ? Counters::Attachments : Counters::Both;
}

std::string EngineFileId(const FileIdentity& file) {
    // As the engine writes it: the bytes of st_dev, then those of st_ino, in memory order.
    std::string text;
    AppendHexBytes(text, static_cast<dev_t>(file.device));
    AppendHexBytes(text, static_cast<ino_t>(file.inode));
    return text;
}

DatabaseCustody::DatabaseCustody(DatabaseFile database, WatchFactory openWatch,
                                 HeaderReader readHeader, Reached reached)
    : database_(std::move(database)), openWatch_(std::move(openWatch)),
      readHeader_(std::move(readHeader)), reached_(std::move(reached)),
      lock_(DatabaseLock::Acquire(database_.OwnPath(), database_.Named())) {
    const FileState state = lock_->State();
    file_ = {state.device, state.inode};
    named_ = NameLeadsToTheFile();
    if (named_ && readHeader_) {
        const HeaderReading header = readHeader_(EnginePath());
        settings_ = header.settings;
        headerCounters_ = header.counters;
    }
}

bool DatabaseCustody::NameLeadsToTheFile() const {
    return database_.LeadsTo(file_);
}

SwapTarget DatabaseCustody::Target() const {
    return {database_.Path(), file_, lock_ ? lock_->Path() : database_.Path()};
}

DatabaseCustody::~DatabaseCustody() {
    Release();
}

void DatabaseCustody::Release() {
    watch_.reset();
    lock_.reset();
}

bool DatabaseCustody::LetTheEngineIn(bool oneAttachmentAtATime) {
    lock_.reset(); // our own engine must open the database now
    Reach(reached_, RunPoint::LockReleased);
    watch_ = openWatch_(EnginePath());
    // The engine resolved the path itself: the file it opened must be the locked one.
    if (watch_->FileId() != EngineFileId(file_))
        return false;
    const EngineHold hold = FindEngineDescriptor(file_.device, file_.inode).hold;
    engineElsewhere_ = hold == EngineHold::ElsewhereOrNone;
    // The engine's own attachments that took ids after the watch's are no user's, and are there
    // before the backup: the count of attachments starts after them.
    std::int64_t countedFrom = watch_->AttachmentId() + watch_->SystemAttachmentsAfterThisOne();
    // Two attachments of ours open at once in two server processes: the server serves each in a
    // process of its own. Made before the checks below, and the count starts after it: whoever
    // attached before it is still attached at the checks, or was gone before the backup began.
    if (engineElsewhere_ && !oneAttachmentAtATime) {
        const std::unique_ptr<DatabaseWatch> second = openWatch_(EnginePath());
        if (second->ServerProcess() != watch_->ServerProcess()) {
            // What a fresh process took before it gave the second its id is what each of the
            // run's attachments will take; more than a process's own reading of the mappings
            // can take means that someone else attached meanwhile.
            idsPerAttachment_ = second->AttachmentId() - countedFrom;
            if (idsPerAttachment_ < 1 || idsPerAttachment_ > kMostIdsPerAttachment)
                return false;
        }
        countedFrom = second->AttachmentId() + second->SystemAttachmentsAfterThisOne();
        second->Detach();
    }
    // Where other processes may share the file, nobody else may be attached now, and a writer
    // who was attached before the watch must not be in the middle of a transaction: the backup's
    // snapshot would not see what it commits later. Held exclusively by our engine, nobody can.
    if (hold != EngineHold::Exclusive &&
        (!watch_->NoOlderTransactionActive() || watch_->OtherUserAttachments() != 0))
        return false;
    first_ = {countedFrom, watch_->NextTransaction()};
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

bool DatabaseCustody::TakeBack(const WaitForEvents& waitForEvents, int waitMilliseconds,
                               const OwnActivity& own) {
    // Held exclusively by the engine of this process all along, the file passes to our lock
    // without a gap: nobody else can have attached, and the counters need not tell it.
    FileHandle handedOver;
    // The watch holds the locked file: its counter tells whether the backup's transaction was
    // started there, and so whether the backup read this file. The engine's own work in the file
    // (a sweep of a freshly restored database) may add transactions, and other users are judged
    // by the header below; a backup that read another file adds none. A server's garbage
    // collector starts transactions of its own; there the header's attachment counter decides.
    // A read-only database keeps its counter on disk as it is, whoever reads it.
    const bool readOnly = settings_.find("read only") != std::string::npos;
    if (watch_ && !engineElsewhere_ && !readOnly &&
        watch_->NextTransaction() < first_.nextTransaction + own.transactions)
        return false;
    if (watch_)
        handedOver = TakeOverExclusiveLock(FindEngineDescriptor(file_.device, file_.inode));
    EndWatch();
    Reach(reached_, RunPoint::WatchReleased);
    if (handedOver.valid()) {
        // The engine's descriptor was found by the file's identity: no need to compare it again.
        lock_ = DatabaseLock::Adopt(std::move(handedOver));
        if (!lock_)
            return false;
        taken_ = lock_->State();
        database_.DropEngineName();
        return NameLeadsToTheFile();
    }
    lock_ = LockAgain(database_.OwnPath(), waitForEvents, waitMilliseconds);
    if (!lock_)
        return false;
    const FileState locked = lock_->State();
    if (locked.device != file_.device || locked.inode != file_.inode || !NameLeadsToTheFile())
        return false;
    // The engine reads the header through a path: the name must lead to the locked file before
    // and after, and the counters and settings must be this database's as the watch left them.
    const HeaderReading now = readHeader_(EnginePath());
    // A read-only database's header counters never move, whoever attaches: nobody can write it
    // without making it writable, which moves them (or leaves the setting changed).
    const bool countersHold =
        readOnly ? now.counters.attachmentId == headerCounters_.attachmentId &&
                       now.counters.nextTransaction == headerCounters_.nextTransaction
                 : OnlyOwnActivity(first_, now.counters, PerProcessActivity(own, idsPerAttachment_),
                                   Judged());
    if (!NameLeadsToTheFile() || !countersHold || now.settings != settings_)
        return false;
    taken_ = locked;
    // The engine is done with the file: the swap finds it with the user's names only.
    database_.DropEngineName();
    return true;
}

bool DatabaseCustody::KeepTheLock() {
    if (!lock_ || watch_)
        return false;
    taken_ = lock_->State();
    database_.DropEngineName();
    return NameLeadsToTheFile();
}

bool DatabaseCustody::MayReplace() const {
    if (!lock_ || !taken_)
        return false;
    const FileState now = lock_->State();
    if (now.device != file_.device || now.inode != file_.inode || !(now == *taken_))
        return false;
    // A name given to the file meanwhile would keep the old file after the swap.
    if (now.links != 1)
        return false;
    // The name must still lead to the locked file: the user named that one.
    return NameLeadsToTheFile();
}

} // namespace tarsel
