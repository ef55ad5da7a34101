#include "DatabaseInspector.h"

#include "AttachBlock.h"
#include "ClientLibrary.h"
#include "Errors.h"
#include "ServerError.h"

#include <array>
#include <ibase.h>

namespace tarsel {

namespace {

using StatusVector = std::array<fb::Status, 20>;

bool Failed(const StatusVector& status) {
    return status[0] == 1 && status[1] != 0;
}

constexpr char kFactsQuery[] =
    "select cast(m.mon$shutdown_mode as bigint), cast(m.mon$page_size as bigint), "
    "(select count(*) from rdb$indices where coalesce(rdb$index_inactive, 0) = 0) "
    "from mon$database m";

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

        alignas(XSQLDA) char storage[XSQLDA_LENGTH(3)] = {};
        auto* output = reinterpret_cast<XSQLDA*>(storage);
        output->version = SQLDA_VERSION1;
        output->sqln = 3;
        output->sqld = 3;
        std::array<ISC_INT64, 3> values{};
        std::array<short, 3> nulls{};
        for (int i = 0; i < 3; ++i) {
            output->sqlvar[i].sqltype = SQL_INT64 + 1;
            output->sqlvar[i].sqllen = sizeof(ISC_INT64);
            output->sqlvar[i].sqldata = reinterpret_cast<ISC_SCHAR*>(&values[i]);
            output->sqlvar[i].sqlind = &nulls[i];
        }
        library_.isc_dsql_exec_immed2(status.data(), &database_, &transaction_, 0, kFactsQuery,
                                      SQL_DIALECT_V6, nullptr,
                                      reinterpret_cast<fb::XSQLDA*>(output));
        Check(status);
        DatabaseFacts facts;
        facts.shutdownMode = static_cast<int>(values[0]);
        facts.pageSize = static_cast<int>(values[1]);
        facts.activeIndexes = static_cast<long>(values[2]);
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
