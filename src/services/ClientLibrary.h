#pragma once

// The Firebird client library's entry points that the service jobs and the database inspector
// use, held as a table of function pointers so that tests can fill it with fakes. The pointer
// types match <ibase.h> on 64-bit Linux (checked in ClientLibrary.cpp) without pulling its macros
// into every file that includes this one.

#include <cstdint>
#include <functional>
#include <string>

namespace tarsel {

namespace fb {
using Status = std::intptr_t; // ISC_STATUS
using Handle = unsigned int;  // FB_API_HANDLE, isc_svc_handle, isc_db_handle, isc_tr_handle
using Long = int;             // ISC_LONG
struct XSQLDA;                // the engine's XSQLDA, only ever passed by pointer here
} // namespace fb

struct ClientLibrary {
    // Services API
    fb::Status (*isc_service_attach)(fb::Status*, unsigned short, const char*, fb::Handle*,
                                     unsigned short, const char*) = nullptr;
    fb::Status (*isc_service_detach)(fb::Status*, fb::Handle*) = nullptr;
    fb::Status (*isc_service_query)(fb::Status*, fb::Handle*, fb::Long*, unsigned short,
                                    const char*, unsigned short, const char*, unsigned short,
                                    char*) = nullptr;
    fb::Status (*isc_service_start)(fb::Status*, fb::Handle*, fb::Long*, unsigned short,
                                    const char*) = nullptr;
    // Numbers in info answers and error texts
    fb::Long (*isc_vax_integer)(const char*, short) = nullptr;
    fb::Long (*isc_sqlcode)(const fb::Status*) = nullptr;
    fb::Long (*fb_interpret)(char*, unsigned int, const fb::Status**) = nullptr;
    // Databases, for the inspector
    fb::Status (*isc_attach_database)(fb::Status*, short, const char*, fb::Handle*, short,
                                      const char*) = nullptr;
    fb::Status (*isc_detach_database)(fb::Status*, fb::Handle*) = nullptr;
    // A database made and dropped at once: the engine's own answer whether the account may
    // create one
    fb::Status (*isc_create_database)(fb::Status*, short, const char*, fb::Handle*, short,
                                      const char*, short) = nullptr;
    fb::Status (*isc_drop_database)(fb::Status*, fb::Handle*) = nullptr;
    fb::Status (*isc_start_transaction)(fb::Status*, fb::Handle*, short, ...) = nullptr;
    fb::Status (*isc_rollback_transaction)(fb::Status*, fb::Handle*) = nullptr;
    fb::Status (*isc_commit_transaction)(fb::Status*, fb::Handle*) = nullptr;
    fb::Status (*isc_dsql_exec_immed2)(fb::Status*, fb::Handle*, fb::Handle*, unsigned short,
                                       const char*, unsigned short, fb::XSQLDA*,
                                       fb::XSQLDA*) = nullptr;
    // Counters of a database and of a transaction, for the run's proof that nobody else wrote
    fb::Status (*isc_database_info)(fb::Status*, fb::Handle*, short, const char*, short,
                                    char*) = nullptr;
    fb::Status (*isc_transaction_info)(fb::Status*, fb::Handle*, short, const char*, short,
                                       char*) = nullptr;
    // Ends the embedded engine's threads; call before the process exits. May stay null.
    int (*fb_shutdown)(unsigned int, const int) = nullptr;
    // The library's interfaces (Firebird::IMaster), for its configuration. May stay null.
    void* (*fb_get_master_interface)() = nullptr;
};

// Loads the client library by this name through the system's ordinary library search
// (LD_LIBRARY_PATH can point to another client) once per process and name, and returns its
// table, which lives until the process ends (the library is never unloaded: the engine's threads
// may still run). Raises EIBClientError when the library cannot be loaded and EOSError when an
// entry point other than the service ones is missing. When the library lacks the service entry
// points (isc_rollback_retaining missing), they are replaced by routines that raise
// EIBClientError at their first call.
const ClientLibrary& LoadClientLibrary(const std::string& libraryName = "libfbclient.so.2");

// The file the default client library was loaded from (LoadClientLibrary first), links followed
// (on a merged /usr the loader names /lib/...); empty when the loader does not say.
std::string ClientLibraryFile();

// The table from a symbol lookup: the loader's own step, separate so that a test can pass a
// lookup that lacks entry points. `lookup` returns null for a missing symbol.
ClientLibrary ResolveClientLibrary(const std::function<void*(const char* symbol)>& lookup);

// Shuts down the engine of every client library this process loaded. Safe to call when none was.
// A timeout (milliseconds, 0 for none) bounds each engine's shutdown; true when every one ended.
bool ShutdownClientLibraries(unsigned int timeoutMilliseconds = 0);

} // namespace tarsel
