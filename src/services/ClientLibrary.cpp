/*
 * Builds the table of Firebird client entry points from a symbol lookup and keeps one table per
 * library name for the life of the process. LoadClientLibrary opens the library with dlopen and
 * hands a dlsym lookup to ResolveClientLibrary, which fills each pointer or raises. The tables
 * live in a map behind one mutex; ShutdownClientLibraries takes the same mutex while it calls each
 * library's fb_shutdown. The static_asserts bind the table's pointer types to the declarations in
 * <ibase.h> at compile time.
 */
#include "ClientLibrary.h"

#include "Errors.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <ibase.h>
#include <map>
#include <mutex>
#include <type_traits>

namespace tarsel {

namespace {

// Our pointer types must be the library's own.
static_assert(std::is_same_v<fb::Status, ISC_STATUS>);
static_assert(std::is_same_v<fb::Handle, FB_API_HANDLE>);
static_assert(std::is_same_v<fb::Long, ISC_LONG>);
static_assert(
    std::is_same_v<decltype(ClientLibrary::isc_service_attach), decltype(&::isc_service_attach)>);
static_assert(
    std::is_same_v<decltype(ClientLibrary::isc_service_query), decltype(&::isc_service_query)>);
static_assert(
    std::is_same_v<decltype(ClientLibrary::isc_service_start), decltype(&::isc_service_start)>);
static_assert(std::is_same_v<decltype(ClientLibrary::fb_interpret), decltype(&::fb_interpret)>);
static_assert(
    std::is_same_v<decltype(ClientLibrary::isc_attach_database), decltype(&::isc_attach_database)>);
static_assert(
    std::is_same_v<decltype(ClientLibrary::isc_database_info), decltype(&::isc_database_info)>);
// Firebird 4's header gives its lengths as unsigned short, Firebird 3's as short: one call.
static_assert(
    std::is_same_v<decltype(ClientLibrary::isc_create_database),
                   decltype(&::isc_create_database)> ||
    std::is_same_v<decltype(&::isc_create_database),
                   ISC_STATUS (*)(ISC_STATUS*, unsigned short, const ISC_SCHAR*, isc_db_handle*,
                                  unsigned short, const ISC_SCHAR*, unsigned short)>);
static_assert(
    std::is_same_v<decltype(ClientLibrary::isc_drop_database), decltype(&::isc_drop_database)>);
static_assert(std::is_same_v<decltype(ClientLibrary::isc_transaction_info),
                             decltype(&::isc_transaction_info)>);

const char* const kLibraryMissing = "InterBase library gds32.dll not found in the path. Please "
                                    "install InterBase to use this functionality";

// Marked [[noreturn]] so the functions below, which declare an fb::Status result, need no return
// statement.
[[noreturn]] void RaiseNotInterBase6(const char* entryPoint) {
    throw EIBClientError(std::string(entryPoint) +
                         " is an InterBase 6 function. Please upgrade to InterBase 6 to use this "
                         "functonality");
}

// Stand-ins for the service entry points of a client library that predates them.
fb::Status NoServiceAttach(fb::Status*, unsigned short, const char*, fb::Handle*, unsigned short,
                           const char*) {
    RaiseNotInterBase6("isc_service_attach");
}
fb::Status NoServiceDetach(fb::Status*, fb::Handle*) {
    RaiseNotInterBase6("isc_service_detach");
}
fb::Status NoServiceQuery(fb::Status*, fb::Handle*, fb::Long*, unsigned short, const char*,
                          unsigned short, const char*, unsigned short, char*) {
    RaiseNotInterBase6("isc_service_query");
}
fb::Status NoServiceStart(fb::Status*, fb::Handle*, fb::Long*, unsigned short, const char*) {
    RaiseNotInterBase6("isc_service_start");
}

// Deduces the pointer type from the table member it fills; on a missing symbol it raises EOSError
// naming the symbol and leaves the member as it was.
template <typename Pointer>
void Resolve(Pointer& target, const char* symbol, const std::function<void*(const char*)>& lookup) {
    void* address = lookup(symbol);
    if (address == nullptr)
        throw EOSError("System Error.  Code: " + std::to_string(ENOENT) + ".\r\n" +
                       "undefined symbol: " + symbol);
    target = reinterpret_cast<Pointer>(address);
}

} // namespace

ClientLibrary ResolveClientLibrary(const std::function<void*(const char* symbol)>& lookup) {
    ClientLibrary table;
    // A missing isc_rollback_retaining selects the raising functions for the four service
    // pointers. A call to any of them then raises EIBClientError instead of going through a null
    // pointer. When it is present, each service symbol is required.
    if (lookup("isc_rollback_retaining") == nullptr) {
        table.isc_service_attach = NoServiceAttach;
        table.isc_service_detach = NoServiceDetach;
        table.isc_service_query = NoServiceQuery;
        table.isc_service_start = NoServiceStart;
    } else {
        Resolve(table.isc_service_attach, "isc_service_attach", lookup);
        Resolve(table.isc_service_detach, "isc_service_detach", lookup);
        Resolve(table.isc_service_query, "isc_service_query", lookup);
        Resolve(table.isc_service_start, "isc_service_start", lookup);
    }
    // These entry points are required of every library: the first missing one raises and no table
    // is returned.
    Resolve(table.isc_vax_integer, "isc_vax_integer", lookup);
    Resolve(table.isc_sqlcode, "isc_sqlcode", lookup);
    Resolve(table.fb_interpret, "fb_interpret", lookup);
    Resolve(table.isc_attach_database, "isc_attach_database", lookup);
    Resolve(table.isc_detach_database, "isc_detach_database", lookup);
    Resolve(table.isc_create_database, "isc_create_database", lookup);
    Resolve(table.isc_drop_database, "isc_drop_database", lookup);
    Resolve(table.isc_start_transaction, "isc_start_transaction", lookup);
    Resolve(table.isc_rollback_transaction, "isc_rollback_transaction", lookup);
    Resolve(table.isc_commit_transaction, "isc_commit_transaction", lookup);
    Resolve(table.isc_dsql_exec_immed2, "isc_dsql_exec_immed2", lookup);
    Resolve(table.isc_database_info, "isc_database_info", lookup);
    Resolve(table.isc_transaction_info, "isc_transaction_info", lookup);
    // Older clients have no shutdown; nothing needs to be stopped then.
    table.fb_shutdown = reinterpret_cast<decltype(table.fb_shutdown)>(lookup("fb_shutdown"));
    // Stays null when the symbol is absent; ConfiguredProviders, EnginesThatDoNotLoad and
    // FindDatabaseAlias check for that.
    table.fb_get_master_interface = reinterpret_cast<decltype(table.fb_get_master_interface)>(
        lookup("fb_get_master_interface"));
    return table;
}

namespace {

std::mutex& LoadedMutex() {
    static std::mutex mutex;
    return mutex;
}

// Tables of the libraries loaded so far; they and the libraries live until the process ends.
std::map<std::string, ClientLibrary>& Loaded() {
    // Allocated and never deleted, so the map is not destroyed at exit and the references
    // LoadClientLibrary hands out remain valid until the process ends.
    static auto* loaded = new std::map<std::string, ClientLibrary>;
    return *loaded;
}

} // namespace

const ClientLibrary& LoadClientLibrary(const std::string& libraryName) {
    // The lock covers lookup, load and insert, so two threads asking for the same name load it
    // only once.
    std::lock_guard lock(LoadedMutex());
    auto found = Loaded().find(libraryName);
    if (found != Loaded().end())
        return found->second;

    // RTLD_NOW resolves the library's symbols at load time; RTLD_LOCAL keeps them out of the
    // global namespace, so two client libraries loaded side by side do not mix.
    void* handle = dlopen(libraryName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        throw EIBClientError(kLibraryMissing);
    ClientLibrary table;
    try {
        table =
            ResolveClientLibrary([handle](const char* symbol) { return dlsym(handle, symbol); });
    } catch (...) {
        // A library with a missing entry point is closed and not cached; the exception goes on to
        // the caller.
        dlclose(handle);
        throw;
    }
    // std::map does not move its elements on later inserts, so the returned reference stays valid
    // as more libraries are loaded.
    return Loaded().emplace(libraryName, table).first->second;
}

std::string ClientLibraryFile() {
    // A pointer, not a reference: gcc 14 takes a reference to the table for one to a temporary.
    const auto attach = LoadClientLibrary().isc_attach_database;
    Dl_info info{};
    // dladdr names the file that holds the address of isc_attach_database; a zero result or no
    // file name gives the empty answer.
    if (::dladdr(reinterpret_cast<const void*>(attach), &info) == 0 || info.dli_fname == nullptr)
        return {};
    // Debian's merged /usr loads it as /lib/...: its real path is the one Debian's roots follow
    // (Firebird 4 refuses the includes of a configuration reached through another).
    char real[PATH_MAX];
    // When realpath fails, the loader's own name is returned as it stands.
    return ::realpath(info.dli_fname, real) != nullptr ? real : info.dli_fname;
}

bool ShutdownClientLibraries(unsigned int timeoutMilliseconds) {
    std::lock_guard lock(LoadedMutex());
    bool ended = true;
    // Each library is shut down even after an earlier one failed. One without fb_shutdown counts
    // as ended, and with none loaded the answer is true.
    for (auto& [name, table] : Loaded())
        if (table.fb_shutdown != nullptr &&
            table.fb_shutdown(timeoutMilliseconds, fb_shutrsn_app_stopped) != 0) // 0: ended
            ended = false;
    return ended;
}

} // namespace tarsel
