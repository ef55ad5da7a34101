#include "Options.h"

#include "defrag/Globals.h"
#include "safety/Names.h"
#include "window/FileNameRules.h"

namespace tarsel {

namespace {

std::string UpperCased(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

} // namespace

CommandLineValues EvaluateArguments(const std::vector<std::string>& arguments) {
    CommandLineValues values;
    if (arguments.empty())
        return values;
    // Quotes that only wrap the name go; a quote that is part of an existing file's name stays,
    // so that removing it can never pick another file.
    values.dbFileName = NamedFile(arguments.front(), IsExistingFile);
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string option = UpperCased(arguments[i]);
        if (option == "/A")
            values.autoStart = true;
        if (option == "/B")
            values.makeCopy = true;
        if (option == "/U")
            values.moveFormat = true;
    }
    return values;
}

std::vector<std::string> ArgumentsOf(int argc, const char* const* argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i)
        arguments.emplace_back(argv[i]);
    return arguments;
}

void StoreCommandLine(const CommandLineValues& values) {
    DbFileName = values.dbFileName;
    if (values.autoStart)
        AutoStart = true;
    if (values.makeCopy)
        MakeCopy = true;
    if (values.moveFormat)
        MoveFormat = true;
}

} // namespace tarsel
