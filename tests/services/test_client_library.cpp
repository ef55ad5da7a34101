/*
 * Tests how the client library is loaded and resolved. A missing shared library raises
 * EIBClientError with a fixed install text, and repeated loads hand back the same table. A lookup
 * that hides symbols either puts off the failure until the first service call or fails at once
 * with EOSError, depending on which symbol is missing. The file also checks which provider lists
 * send local paths to a server.
 */
#include "services/ClientConfiguration.h"
#include "services/ClientLibrary.h"
#include "services/Errors.h"
#include "services/ServiceComponents.h"

#include <cstring>
#include <dlfcn.h>
#include <gtest/gtest.h>

using namespace tarsel;

TEST(ClientLibrary, MissingLibraryRaisesTheInstallText) {
    try {
        LoadClientLibrary("libfbclient-that-is-not-there.so.2");
        FAIL() << "loaded";
    } catch (const EIBClientError& e) {
        EXPECT_EQ(e.Message(), "InterBase library gds32.dll not found in the path. Please "
                               "install InterBase to use this functionality");
    }
}

TEST(ClientLibrary, RealLibraryIsLoadedOnce) {
    // Equal addresses show that both calls return the same table object, whether or not the second
    // call names the library.
    const ClientLibrary* first = &LoadClientLibrary();
    EXPECT_EQ(first, &LoadClientLibrary("libfbclient.so.2"));
    EXPECT_NE(first->isc_service_attach, nullptr);
    EXPECT_NE(first->isc_dsql_exec_immed2, nullptr);
}

namespace {

// A lookup into the real library that pretends some symbols are not there.
std::function<void*(const char*)> LookupWithout(std::vector<std::string> missing) {
    // RTLD_NOW resolves every symbol at open time. The lambda captures the handle and the list by
    // value, so it stays usable after this function returns.
    void* handle = dlopen("libfbclient.so.2", RTLD_NOW | RTLD_LOCAL);
    return [handle, missing](const char* symbol) -> void* {
        for (const auto& m : missing)
            if (m == symbol)
                return nullptr;
        return dlsym(handle, symbol);
    };
}

} // namespace

TEST(ClientLibrary, LibraryWithoutServicesFailsAtTheFirstServiceCall) {
    // Hiding isc_rollback_retaining still produces a table. The failure shows up only on Attach,
    // as an EIBClientError about isc_service_attach, and the component stays inactive.
    const ClientLibrary table = ResolveClientLibrary(LookupWithout({"isc_rollback_retaining"}));
    TIBBackupService backup{table};
    backup.SetParams({"user_name=SYSDBA"});
    try {
        backup.Attach();
        FAIL() << "attached";
    } catch (const EIBClientError& e) {
        EXPECT_EQ(e.Message(), "isc_service_attach is an InterBase 6 function. Please upgrade to "
                               "InterBase 6 to use this functonality");
    }
    EXPECT_FALSE(backup.Active());
}

TEST(ClientLibrary, OtherMissingEntryPointIsASystemError) {
    try {
        ResolveClientLibrary(LookupWithout({"fb_interpret"}));
        FAIL() << "resolved";
    } catch (const EOSError& e) {
        // rfind with position 0 returns 0 only when the message starts with the prefix.
        EXPECT_EQ(e.Message().rfind("System Error.  Code: ", 0), 0u) << e.Message();
        EXPECT_NE(e.Message().find(".\r\n"), std::string::npos);
        EXPECT_NE(e.Message().find("fb_interpret"), std::string::npos);
    }
}

TEST(LocalPathsGoToAServer, WhenLoopbackComesBeforeEveryEmbeddedEngine) {
    const struct {
        const char* providers;
        bool server;
    } cases[] = {
        {"", false}, // the library's default: Remote, Engine12, Loopback
        {"Remote,Engine12,Loopback", false},
        {"Loopback", true},
        {"Remote, Loopback", true},
        {"remote;loopback;engine13", true},
        {"Engine13", false},
        {"Remote", false},
    };
    // By these cases, a server is used only when Loopback is listed before any Engine entry. Names
    // ignore case and may be separated by commas, semicolons or blanks, and an empty list counts
    // as the default list.
    for (const auto& c : cases)
        EXPECT_EQ(tarsel::LocalPathsGoToAServer(c.providers), c.server) << c.providers;
}
