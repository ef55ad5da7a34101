/*
 * Runs a command through popen with standard error joined to standard output, reads the pipe to
 * its end in 4096-byte chunks, and turns pclose's wait status into an exit code or -1.
 */
#include "ShellOutput.h"

#include <cstdio>
#include <sys/wait.h>

namespace tarsel::test {

std::string ShellOutput(const std::string& command, int& status) {
    std::string output;
    status = -1;
    if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe))
            output.append(buffer, got);
        const int raw = ::pclose(pipe);
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    return output;
}

} // namespace tarsel::test
