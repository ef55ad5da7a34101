/*
 * Holds one attachment made with the run's attach block and reads the engine's numbers through it.
 * Single info items (attachment id, next transaction, file id) come from isc_database_info. A
 * transaction's own number and the oldest active one come from isc_transaction_info. Counts come
 * from the monitoring tables through one-column immediate statements. Both transaction-bound
 * readings run in a read-only snapshot transaction of their own, which is rolled back after the
 * query. A zero database_ marks no attachment, which Detach and the destructor rely on, and each
 * failing engine call raises through RaiseStatusError.
 */
#include "DatabaseWatch.h"

#include "AttachBlock.h"
#include "ClientLibrary.h"
#include "Errors.h"
#include "ServerError.h"

#include <array>
#include <ibase.h>

namespace tarsel {

namespace {

using StatusVector = std::array<fb::Status, 20>;

// A status vector reports an error when its first cluster is an engine code (1) with a nonzero
// value; a zero code there means success.
bool Failed(const StatusVector& status) {
    return status[0] == 1 && status[1] != 0;
}

// Finds `item` in an info answer (item, 2-byte length, value; isc_info_end last) and reads its
// value as an integer. Raises EIBClientError when the answer lacks it.
std::int64_t InfoNumber(const ClientLibrary& library, const char* answer, std::size_t size,
                        char item) {
    std::size_t at = 0;
    // Each item needs at least three bytes (tag and two-byte length); a truncated answer or the
    // end tag stops the walk and leads to the throw below.
    while (at + 3 <= size && answer[at] != isc_info_end) {
        const char tag = answer[at];
        // The length is little-endian; read as a short, a length above 32767 turns negative and is
        // rejected, like one that runs past the buffer.
        const auto length = static_cast<short>(library.isc_vax_integer(answer + at + 1, 2));
        if (length < 0 || at + 3 + static_cast<std::size_t>(length) > size)
            break;
        // Values up to four bytes come through isc_vax_integer; the cast to uint32 keeps a
        // four-byte value with its top bit set positive.
        if (tag == item && length <= 4)
            return static_cast<std::uint32_t>(library.isc_vax_integer(answer + at + 3, length));
        // Five to eight bytes are assembled little-endian from the last byte down: bytes 01 02 00
        // 00 00 give 0x0201 = 513. A matching item longer than eight bytes is skipped like any
        // other.
        if (tag == item && length <= 8) {
            std::uint64_t value = 0;
            for (short i = length; i-- > 0;)
                value = (value << 8) | static_cast<unsigned char>(answer[at + 3 + i]);
            return static_cast<std::int64_t>(value);
        }
        at += 3 + static_cast<std::size_t>(length);
    }
    throw EIBClientError("The engine did not answer information item " +
                         std::to_string(static_cast<int>(item)));
}

// Runs `ask` (a call that fills the status vector) in a read-only snapshot transaction of its own,
// which is rolled back after it; raises the engine's error of either.
template <class Ask>
void InReadTransaction(const ClientLibrary& library, fb::Handle& database, Ask ask) {
    StatusVector status{};
    fb::Handle transaction = 0;
    // Read plus concurrency asks for a read-only snapshot transaction.
    static const char tpb[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_concurrency};
    library.isc_start_transaction(status.data(), &transaction, 1, &database,
                                  static_cast<short>(sizeof tpb), tpb);
    if (Failed(status))
        RaiseStatusError(library, status.data());
    ask(transaction, status);
    // The rollback uses its own status vector so its outcome cannot overwrite the query's error,
    // and it runs even when the query failed, so no transaction is left open; a failed rollback is
    // not reported.
    StatusVector ignored{};
    const bool answered = !Failed(status);
    library.isc_rollback_transaction(ignored.data(), &transaction);
    if (!answered)
        RaiseStatusError(library, status.data());
}

} // namespace

DatabaseWatch::DatabaseWatch(const ClientLibrary& library, const std::string& path)
    : library_(library) {
    StatusVector status{};
    const std::string dpb = DatabaseAttachBlock();
    // The handle is zero on entry to isc_attach_database, as the attach call takes a fresh handle.
    library_.isc_attach_database(status.data(), 0, path.c_str(), &database_,
                                 static_cast<short>(dpb.size()), dpb.data());
    if (Failed(status)) {
        database_ = 0;
        RaiseStatusError(library_, status.data());
    }
}

DatabaseWatch::~DatabaseWatch() {
    // Only an open attachment is detached, and its errors are dropped because the destructor does
    // not raise.
    if (database_ != 0) {
        StatusVector ignored{};
        library_.isc_detach_database(ignored.data(), &database_);
    }
}

void DatabaseWatch::Detach() {
    StatusVector status{};
    library_.isc_detach_database(status.data(), &database_);
    if (Failed(status))
        RaiseStatusError(library_, status.data());
    // Zeroed only after a successful detach, so that after a failure the destructor tries again.
    database_ = 0;
}

std::int64_t DatabaseWatch::DatabaseNumber(char item) {
    StatusVector status{};
    std::array<char, 64> answer{};
    // One item is asked; the zero-filled 64-byte answer is then walked by InfoNumber for that
    // item.
    library_.isc_database_info(status.data(), &database_, 1, &item,
                               static_cast<short>(answer.size()), answer.data());
    if (Failed(status))
        RaiseStatusError(library_, status.data());
    return InfoNumber(library_, answer.data(), answer.size(), item);
}

std::string DatabaseWatch::FileId() {
    StatusVector status{};
    const char item = fb_info_db_file_id;
    std::array<char, 128> answer{};
    library_.isc_database_info(status.data(), &database_, 1, &item,
                               static_cast<short>(answer.size()), answer.data());
    if (Failed(status))
        RaiseStatusError(library_, status.data());
    // Unlike InfoNumber, the item must open the answer; its value is returned as the bytes the
    // engine gave, of any length that fits the 128-byte buffer.
    if (answer[0] != item)
        throw EIBClientError("The engine did not name the file it opened");
    const auto length = static_cast<short>(library_.isc_vax_integer(answer.data() + 1, 2));
    if (length < 0 || 3 + static_cast<std::size_t>(length) > answer.size())
        throw EIBClientError("The engine did not name the file it opened");
    return std::string(answer.data() + 3, static_cast<std::size_t>(length));
}

std::int64_t DatabaseWatch::AttachmentId() {
    return DatabaseNumber(isc_info_attachment_id);
}

std::int64_t DatabaseWatch::NextTransaction() {
    return DatabaseNumber(isc_info_next_transaction);
}

bool DatabaseWatch::NoOlderTransactionActive() {
    // Both items are asked in one call inside the same transaction, so the oldest active number is
    // the one that transaction saw.
    static const char items[] = {isc_info_tra_id, isc_info_tra_oldest_active};
    std::array<char, 64> answer{};
    InReadTransaction(library_, database_, [&](fb::Handle& transaction, StatusVector& status) {
        library_.isc_transaction_info(status.data(), &transaction, static_cast<short>(sizeof items),
                                      items, static_cast<short>(answer.size()), answer.data());
    });
    const std::int64_t own = InfoNumber(library_, answer.data(), answer.size(), isc_info_tra_id);
    const std::int64_t oldestActive =
        InfoNumber(library_, answer.data(), answer.size(), isc_info_tra_oldest_active);
    // Own is this read transaction's number; an oldest active equal to it or higher means nothing
    // older was active. Own 40 with oldest active 40 gives true, with 37 false.
    return oldestActive >= own;
}

long DatabaseWatch::OtherUserAttachments() {
    return Count("select count(*) from mon$attachments "
                 "where mon$attachment_id <> current_connection and mon$system_flag = 0");
}

long DatabaseWatch::SystemAttachmentsAfterThisOne() {
    return Count("select count(*) from mon$attachments "
                 "where mon$attachment_id > current_connection and mon$system_flag = 1");
}

// Count reads any single integer column, here a process id rather than a count.
long DatabaseWatch::ServerProcess() {
    return Count("select mon$server_pid from mon$attachments "
                 "where mon$attachment_id = current_connection");
}

long DatabaseWatch::Count(const char* query) {
    // Plain columns and a dialect-1 statement, which databases of either dialect run.
    alignas(XSQLDA) char storage[XSQLDA_LENGTH(1)] = {};
    auto* output = reinterpret_cast<XSQLDA*>(storage);
    output->version = SQLDA_VERSION1;
    output->sqln = 1;
    output->sqld = 1;
    ISC_LONG count = 0;
    short null = 0;
    // SQL_LONG + 1 is the nullable form of a 32-bit integer, so the null indicator below is set;
    // the engine writes the value straight into count.
    output->sqlvar[0].sqltype = SQL_LONG + 1;
    output->sqlvar[0].sqllen = sizeof(ISC_LONG);
    output->sqlvar[0].sqldata = reinterpret_cast<ISC_SCHAR*>(&count);
    output->sqlvar[0].sqlind = &null;
    InReadTransaction(library_, database_, [&](fb::Handle& transaction, StatusVector& status) {
        library_.isc_dsql_exec_immed2(status.data(), &database_, &transaction, 0, query,
                                      SQL_DIALECT_V5, nullptr,
                                      reinterpret_cast<fb::XSQLDA*>(output));
    });
    // The null indicator is not consulted; count keeps 0 when the engine wrote nothing into it.
    return count;
}

} // namespace tarsel
