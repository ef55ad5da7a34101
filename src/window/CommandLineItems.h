#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarsel {

// Cuts the next item out of a command-line text, starting at `pos` and leaving `pos` after it.
// Characters 1 to 32 separate items; a pair of double quotes at the start of an item is skipped;
// double quotes open and close stretches in which separators belong to the item and are never
// part of it; there is no escape character. The text ends at its first NUL. An empty result means
// no further item.
std::string NextCommandLineItem(std::string_view text, std::size_t& pos);

// Every item of a command line, the program's name first; stops at the first empty item.
std::vector<std::string> SplitCommandLine(std::string_view text);

// The first item of a text, or the empty text when it has none.
std::string FirstCommandLineItem(std::string_view text);

} // namespace tarsel
