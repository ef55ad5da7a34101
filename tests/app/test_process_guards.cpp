// The guards around the program block: standard input the engine cannot wait on, and an engine
// shutdown that cannot keep the process from ending.
#include "app/ProcessGuards.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
