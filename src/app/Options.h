#pragma once

#include <string>
#include <vector>

namespace tarsel {

struct CommandLineValues {
    std::string dbFileName;
    bool autoStart = false;
    bool makeCopy = false;
    bool moveFormat =
        false; // "/U": move a Firebird 3 database to the installed Firebird 4's format
};

// Evaluates the arguments (the program's name not among them): the first is always the database
// file name, with every double quote removed; each later one that is "/A", "/B" or "/U" in any
// case sets its option; anything else is ignored.
CommandLineValues EvaluateArguments(const std::vector<std::string>& arguments);

// The arguments of argv, without the program's name.
std::vector<std::string> ArgumentsOf(int argc, const char* const* argv);

// Stores the values in the process-wide DbFileName, AutoStart, MakeCopy and MoveFormat. Only ever
// sets a flag, never clears one.
void StoreCommandLine(const CommandLineValues& values);

} // namespace tarsel
