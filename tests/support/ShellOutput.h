#pragma once

// A shell command's output, for tests that compare what Firebird's own tools say.

#include <string>

namespace tarsel::test {

// Standard output and error of a shell command together; its exit status goes to `status` (-1
// when it could not be run or did not end normally).
std::string ShellOutput(const std::string& command, int& status);

} // namespace tarsel::test
