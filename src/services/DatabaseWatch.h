#pragma once

// An attachment of the run's own to the database it compacts, held open from before the backup to
// just before the swap, that reads the engine's own counters. Every attachment takes its id from
// the database's next attachment id and every transaction its number from the next transaction
// counter, so two readings of the counters tell whether anybody but the run itself attached or
// started a transaction in between; a writer needs both.

#include <cstdint>
#include <string>

namespace tarsel {

struct ClientLibrary;

class DatabaseWatch {
public:
    // Attaches with the account of the service components. Raises EIBInterBaseError with the
    // engine's text when the database cannot be attached.
    DatabaseWatch(const ClientLibrary& library, const std::string& path);
    ~DatabaseWatch(); // detaches quietly
    DatabaseWatch(const DatabaseWatch&) = delete;
    DatabaseWatch& operator=(const DatabaseWatch&) = delete;

    // This attachment's id.
    std::int64_t AttachmentId();
    // The number that the next transaction started in the database will get.
    std::int64_t NextTransaction();
    // Starts and ends one read-only snapshot transaction: true when no transaction that started
    // before it was still active then, so that every later writer has to start a new one.
    bool NoOlderTransactionActive();
    // How many attachments of users other than this one the engine's monitoring shows. The owner
    // and administrators, whom the jobs require, see every user's.
    long OtherUserAttachments();
    // How many of the engine's own attachments (cache writer, garbage collector) took an id after
    // this one's. Firebird 4 starts them while the first attachment to a database is made, with
    // ids after that attachment's; Firebird 3 gives them theirs first.
    long SystemAttachmentsAfterThisOne();
    // The process id of the server process that serves this attachment (MON$SERVER_PID).
    long ServerProcess();
    // The engine's identity of the file it opened for this attachment: the device and inode of
    // its own descriptor, as bytes in hexadecimal (see EngineFileId). Raises the engine's error.
    std::string FileId();
    // Ends the attachment; raises the engine's error.
    void Detach();

private:
    std::int64_t DatabaseNumber(char item);
    long Count(const char* query);

    const ClientLibrary& library_;
    unsigned int database_ = 0;
};

} // namespace tarsel
