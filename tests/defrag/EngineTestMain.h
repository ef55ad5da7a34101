#pragma once

// What main() of a test program that runs the engine (EngineTestMain.cpp) decided for it.

namespace tarsel::test {

// True when the program was started with "--classic": the engine of this process and of every
// isql-fb it starts runs in Classic mode, through a configuration root of the program's own.
bool EngineInClassicMode();

} // namespace tarsel::test
