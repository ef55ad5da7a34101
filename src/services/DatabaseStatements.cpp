/*
 * Changes databases through the client library's C API. ExecuteStatements runs a list of
 * statements in one read-write transaction that commits only after all of them succeed.
 * CreateAndDropDatabase creates a database and drops it straight away. Connection owns the
 * handles, and on any exception its destructor rolls back and detaches, so a failing list leaves
 * none of its statements committed.
 */
#include "DatabaseStatements.h"

#include "AttachBlock.h"
#include "ClientLibrary.h"
#include "ServerError.h"

#include <array>
#include <ibase.h>

namespace tarsel {

namespace {

using StatusVector = std::array<fb::Status, 20>;

class Connection {
public:
    explicit Connection(const ClientLibrary& library) : library_(library) {}
    // A successful commit resets the transaction handle to 0, so only an unfinished transaction is
    // rolled back; errors are dropped so the destructor cannot throw.
    ~Connection() {
        StatusVector ignored{};
        if (transaction_ != 0)
            library_.isc_rollback_transaction(ignored.data(), &transaction_);
        if (database_ != 0)
            library_.isc_detach_database(ignored.data(), &database_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Statements run in order under the given dialect; the first failure throws, the rest are
    // skipped and nothing is committed. isc_tpb_wait makes a lock conflict wait rather than fail
    // at once.
    void Execute(const std::string& path, int dialect, const std::vector<std::string>& statements) {
        StatusVector status{};
        const std::string dpb = DatabaseAttachBlock();
        library_.isc_attach_database(status.data(), 0, path.c_str(), &database_,
                                     static_cast<short>(dpb.size()), dpb.data());
        Check(status);
        static const char tpb[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_concurrency,
                                   isc_tpb_wait};
        library_.isc_start_transaction(status.data(), &transaction_, 1, &database_,
                                       static_cast<short>(sizeof tpb), tpb);
        Check(status);
        for (const std::string& statement : statements) {
            library_.isc_dsql_exec_immed2(status.data(), &database_, &transaction_, 0,
                                          statement.c_str(), static_cast<unsigned short>(dialect),
                                          nullptr, nullptr);
            Check(status);
        }
        library_.isc_commit_transaction(status.data(), &transaction_);
        Check(status);
    }

private:
    void Check(const StatusVector& status) {
        if (status[0] == 1 && status[1] != 0)
            RaiseStatusError(library_, status.data());
    }

    const ClientLibrary& library_;
    fb::Handle database_ = 0;
    fb::Handle transaction_ = 0;
};

// The smallest page the engine takes: the throwaway database is written as fast as it can be.
constexpr char kSmallestPage[] = {isc_dpb_page_size, 4, 0x00, 0x10, 0x00, 0x00}; // 4096

} // namespace

// A successful create leaves the database attached through `database`; drop deletes it and
// releases that handle.
void CreateAndDropDatabase(const ClientLibrary& library, const std::string& path) {
    // No trigger-free item: the database is new and the run's own, and the restore asks for none.
    const std::string dpb = AccountBlock() + std::string(kSmallestPage, sizeof kSmallestPage);
    StatusVector status{};
    fb::Handle database = 0;
    library.isc_create_database(status.data(), 0, path.c_str(), &database,
                                static_cast<short>(dpb.size()), dpb.data(), 0);
    if (status[0] == 1 && status[1] != 0)
        RaiseStatusError(library, status.data());
    library.isc_drop_database(status.data(), &database);
    // When the drop fails, the handle is detached first so it is not left open, and then the
    // drop's error is raised.
    if (status[0] == 1 && status[1] != 0) {
        StatusVector ignored{};
        library.isc_detach_database(ignored.data(), &database);
        RaiseStatusError(library, status.data());
    }
}

void ExecuteStatements(const ClientLibrary& library, const std::string& path, int dialect,
                       const std::vector<std::string>& statements) {
    // An empty list attaches to nothing.
    if (statements.empty())
        return;
    Connection connection(library);
    connection.Execute(path, dialect, statements);
}

} // namespace tarsel
