// main() for test programs that run the engine: its threads must end before the process does.

#include "services/ClientLibrary.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    tarsel::ShutdownClientLibraries();
    return result;
}
