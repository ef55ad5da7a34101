#include "DatabaseInspector.h"

#include "AttachBlock.h"
#include "ClientLibrary.h"
#include "Errors.h"
#include "ServerError.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ibase.h>

namespace tarsel {

namespace {

using StatusVector = std::array<fb::Status, 20>;

bool Failed(const StatusVector& status) {
    return status[0] == 1 && status[1] != 0;
}

// Plain columns and no casts, run as a dialect-1 statement, so that it reads databases of both
// dialects (a dialect-1 database refuses BIGINT); the output area below asks for every number as a
// 32-bit integer and the owner as text, and the engine converts.
constexpr char kFactsQuery[] =
    "select m.mon$shutdown_mode, m.mon$page_size, "
    "(select count(*) from rdb$indices where coalesce(rdb$index_inactive, 0) = 0), "
    "m.mon$sql_dialect, m.mon$ods_major, m.mon$ods_minor, m.mon$backup_state, "
    "m.mon$sweep_interval, m.mon$page_buffers, m.mon$forced_writes, m.mon$read_only, "
    "m.mon$reserve_space, trim(m.mon$owner) "
    "from mon$database m";
constexpr int kNumberColumns = 12;
constexpr int kOwnerCapacity = 255;

// Holds the attachment and the transaction, and lets them go on every way out.
class Session {
public:
    explicit Session(const ClientLibrary& library) : library_(library) {}
    ~Session() {
        StatusVector ignored{};
        if (transaction_ != 0)
            library_.isc_rollback_transaction(ignored.data(), &transaction_);
        if (database_ != 0)
            library_.isc_detach_database(ignored.data(), &database_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void Check(const StatusVector& status) {
        if (Failed(status))
            RaiseStatusError(library_, status.data());
    }

    DatabaseFacts Read(const std::string& path) {
        StatusVector status{};
        const std::string dpb = DatabaseAttachBlock();
        library_.isc_attach_database(status.data(), 0, path.c_str(), &database_,
                                     static_cast<short>(dpb.size()), dpb.data());
        Check(status);
        static const char tpb[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_concurrency};
        library_.isc_start_transaction(status.data(), &transaction_, 1, &database_,
                                       static_cast<short>(sizeof tpb), tpb);
        Check(status);

        constexpr int columns = kNumberColumns + 1;
        alignas(XSQLDA) char storage[XSQLDA_LENGTH(columns)] = {};
        auto* output = reinterpret_cast<XSQLDA*>(storage);
        output->version = SQLDA_VERSION1;
        output->sqln = columns;
        output->sqld = columns;
        std::array<ISC_LONG, kNumberColumns> numbers{};
        std::array<short, columns> nulls{};
        for (int i = 0; i < kNumberColumns; ++i) {
            output->sqlvar[i].sqltype = SQL_LONG + 1;
            output->sqlvar[i].sqllen = sizeof(ISC_LONG);
            output->sqlvar[i].sqldata = reinterpret_cast<ISC_SCHAR*>(&numbers[i]);
            output->sqlvar[i].sqlind = &nulls[i];
        }
        alignas(short) char owner[sizeof(short) + kOwnerCapacity] = {};
        output->sqlvar[kNumberColumns].sqltype = SQL_VARYING + 1;
        output->sqlvar[kNumberColumns].sqllen = kOwnerCapacity;
        output->sqlvar[kNumberColumns].sqldata = owner;
        output->sqlvar[kNumberColumns].sqlind = &nulls[kNumberColumns];
        library_.isc_dsql_exec_immed2(status.data(), &database_, &transaction_, 0, kFactsQuery,
                                      SQL_DIALECT_V5, nullptr,
                                      reinterpret_cast<fb::XSQLDA*>(output));
        Check(status);

        DatabaseFacts facts;
        facts.shutdownMode = numbers[0];
        facts.pageSize = numbers[1];
        facts.activeIndexes = numbers[2];
        facts.dialect = numbers[3];
        facts.odsMajor = numbers[4];
        facts.odsMinor = numbers[5];
        facts.backupState = numbers[6];
        facts.sweepInterval = numbers[7];
        facts.pageBuffers = numbers[8];
        facts.forcedWrites = numbers[9] != 0;
        facts.readOnly = numbers[10] != 0;
        facts.reserveSpace = numbers[11] != 0;
        short ownerLength = 0;
        std::memcpy(&ownerLength, owner, sizeof ownerLength);
        if (nulls[kNumberColumns] == 0 && ownerLength > 0)
            facts.owner.assign(owner + sizeof(short), static_cast<std::size_t>(std::min<int>(
                                                          ownerLength, kOwnerCapacity)));
        return facts;
    }

private:
    const ClientLibrary& library_;
    fb::Handle database_ = 0;
    fb::Handle transaction_ = 0;
};

} // namespace

DatabaseFacts InspectDatabase(const ClientLibrary& library, const std::string& path) {
    Session session(library);
    return session.Read(path);
}

} // namespace tarsel
