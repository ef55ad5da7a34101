// The guards around the program block: standard input the engine cannot wait on, and an engine
// shutdown that cannot keep the process from ending.
#include "../services/FakeClientLibrary.h"
#include "app/ProcessGuards.h"
#include "services/ServiceComponents.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(DetachStandardInput, LeavesTheEngineNothingToWaitForOnStandardInput) {
    struct stat null {};
    ASSERT_EQ(::stat("/dev/null", &null), 0);
    const int saved = ::dup(STDIN_FILENO);
    for (const bool closedBefore : {false, true}) {
        SCOPED_TRACE(closedBefore ? "fd 0 closed" : "fd 0 a pipe nobody writes to");
        int pipeEnds[2];
        ASSERT_EQ(::pipe(pipeEnds), 0);
        ::dup2(pipeEnds[0], STDIN_FILENO);
        if (closedBefore)
            ::close(STDIN_FILENO);

        tarsel::DetachStandardInput();

        struct stat in {};
        ASSERT_EQ(::fstat(STDIN_FILENO, &in), 0);
        EXPECT_EQ(in.st_rdev, null.st_rdev);
        EXPECT_TRUE(S_ISCHR(in.st_mode));
        EXPECT_EQ(::fcntl(STDIN_FILENO, F_GETFD) & FD_CLOEXEC, 0);
        char answer;
        EXPECT_EQ(::read(STDIN_FILENO, &answer, 1), 0); // an end of file, at once
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
    }
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
}

TEST(EndEngineOrExit, ReturnsOnlyAfterAShutdownThatEndedInTime) {
    bool called = false;
    tarsel::EndEngineOrExit(2, 5s, [&] {
        called = true;
        return true;
    });
    EXPECT_TRUE(called);
}

TEST(EndEngineOrExitDeathTest, EndsTheProcessWithItsCodeWhenTheEngineHangsOrFails) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const int code : {0, 1, 2}) {
        SCOPED_TRACE(code);
        EXPECT_EXIT(tarsel::EndEngineOrExit(code, 200ms,
                                            [] {
                                                std::this_thread::sleep_for(1h);
                                                return true;
                                            }),
                    ::testing::ExitedWithCode(code), "");
        EXPECT_EXIT(tarsel::EndEngineOrExit(code, 5s, [] { return false; }),
                    ::testing::ExitedWithCode(code), "");
    }
}

} // namespace

// A crash inside the engine (here: a client library that crashes in its service attach) ends the
// process by the same signal as before, with the fixed text on standard error first.
TEST(WriteTextOnCrashDeathTest, ACrashInsideTheEngineEndsByItsSignalAfterTheText) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const int signalNumber : {SIGSEGV, SIGBUS, SIGABRT}) {
        SCOPED_TRACE(signalNumber);
        EXPECT_EXIT(
            {
                // What ran before (the sanitizers' own report) is not what this checks.
                ::signal(signalNumber, SIG_DFL);
                tarsel::WriteTextOnCrash();
                tarsel::testing::FakeEngine fake;
                fake.whileCalled = [signalNumber](const std::string&) {
                    if (signalNumber == SIGABRT)
                        std::abort();
                    ::raise(signalNumber);
                };
                const tarsel::ClientLibrary table = fake.Table();
                tarsel::TIBBackupService backup{table};
                backup.Attach();
            },
            ::testing::KilledBySignal(signalNumber),
            "^Awaria procesu: sygnał " + std::to_string(signalNumber) +
                " \\(SIG[A-Z]+\\), najpewniej w silniku Firebird\\.");
    }
}
