// main() for test programs that run the engine: its threads must end before the process does.
// With "--classic", the engine of this process and of every isql-fb it starts runs in Classic
// mode, through a configuration root of the program's own; the client library reads it when
// loaded, so it is chosen before any test runs.

#include "EngineTestMain.h"

#include "DefragTestSupport.h"
#include "defrag/Firebird3Child.h"
#include "services/ClientLibrary.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>

namespace tarsel::test {
namespace {
bool classicMode = false;
} // namespace

bool EngineInClassicMode() {
    return classicMode;
}

} // namespace tarsel::test

// AddressSanitizer's reports of overlapping copies inside Firebird's engine, which is not built
// with it: Firebird 4.0's engine checks the rights for COMMENT ON PROCEDURE <package>.<procedure>
// with the length of the whole dotted name over the procedure's name alone, and copies that many
// bytes within one buffer. The copy works (isql and the released program run the statement), but
// the sanitizer would end the test program. Only reports made in the engine's library are let by.
extern "C" const char* __asan_default_suppressions();
extern "C" const char* __asan_default_suppressions() {
    return "interceptor_via_lib:libEngine13.so\ninterceptor_via_lib:libEngine12.so\n";
}

int main(int argc, char** argv) {
    // A run's child for Firebird 3's part of a move, started through this program's own file.
    if (const char* job = std::getenv(tarsel::Firebird3JobVariable))
        ::_exit(tarsel::RunFirebird3Job(job, argc, argv));
    ::testing::InitGoogleTest(&argc, argv);
    std::unique_ptr<tarsel::test::TempFolder> classicRoot;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--classic") {
            classicRoot = tarsel::test::UseClassicMode();
            tarsel::test::classicMode = true;
        }
    const int result = RUN_ALL_TESTS();
    tarsel::ShutdownClientLibraries();
    return result;
}
