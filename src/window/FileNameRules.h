#pragma once

#include <string>

namespace tarsel {

// The file-name field's name test: not empty and none of < > " [ ] |.
bool PassesNameTest(const std::string& name);

// True for an existing entry that is not a folder.
bool IsExistingFile(const std::string& path);

// The reading rule: a text that names an existing file is itself the name; otherwise its first
// item, read the way a command line is read.
std::string FirstItemRule(const std::string& text);

// The writing rule: the field text that stands for `name`. Raises EComboEditError
// "Invalid file name - <name>" for a name that fails the name test after the reading rule.
std::string FieldTextForName(const std::string& name);

// A name with a blank is shown in double quotes unless it already begins with one.
std::string QuotedWhenBlank(const std::string& name);

// The folder part of a path, up to and including its last "/", and what follows it.
std::string FolderPart(const std::string& path);
std::string FilePart(const std::string& path);

} // namespace tarsel
