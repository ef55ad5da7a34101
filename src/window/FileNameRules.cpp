/*
 * Helpers that turn field text into a file name and back. Reading keeps text that names an
 * existing file whole; otherwise it takes the text's first command-line item. Writing checks what
 * reading would give back, then quotes a name with blanks.
 */
#include "FileNameRules.h"

#include "CommandLineItems.h"
#include "services/Errors.h"

#include <sys/stat.h>

namespace tarsel {

bool PassesNameTest(const std::string& name) {
    return !name.empty() && name.find_first_of("<>\"[]|") == std::string::npos;
}

bool IsExistingFile(const std::string& path) {
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

std::string FirstItemRule(const std::string& text) {
    if (IsExistingFile(text))
        return text;
    return FirstCommandLineItem(text);
}

std::string FieldTextForName(const std::string& name) {
    if (name.empty())
        return name;
    if (!PassesNameTest(FirstItemRule(name)))
        throw EComboEditError("Invalid file name - " + name);
    return QuotedWhenBlank(name);
}

std::string QuotedWhenBlank(const std::string& name) {
    if (name.find(' ') != std::string::npos && name.front() != '"')
        return '"' + name + '"';
    return name;
}

std::string FolderPart(const std::string& path) {
    const auto slash = path.rfind('/');
    // A path with no "/" has an empty folder part, so FilePart returns the whole path, e.g.
    // "frag.fdb".
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string FilePart(const std::string& path) {
    return path.substr(FolderPart(path).size());
}

} // namespace tarsel
