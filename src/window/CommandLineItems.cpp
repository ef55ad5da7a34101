/*
 * Cuts command-line text into items. NextCommandLineItem scans from a position that the caller
 * holds and moves it forward. SplitCommandLine and FirstCommandLineItem both drive it from
 * position zero.
 */
#include "CommandLineItems.h"

namespace tarsel {

namespace {

// Compared as unsigned bytes so that UTF-8 and 8-bit code-page characters are never separators.
bool IsSeparatorOrEnd(std::string_view text, std::size_t pos) {
    return pos >= text.size() || static_cast<unsigned char>(text[pos]) <= ' ';
}

} // namespace

std::string NextCommandLineItem(std::string_view text, std::size_t& pos) {
    // Cutting at the first NUL makes anything after it read as the end, because every later check
    // compares against the shortened size.
    text = text.substr(0, text.find('\0'));
    for (;;) {
        while (pos < text.size() && static_cast<unsigned char>(text[pos]) <= ' ')
            ++pos;
        // Each pair of quotes at an item's start is skipped, followed by the blanks after it, so
        // `"" "" abc` yields abc. A quoted empty item can never come back, because an empty result
        // means the end.
        if (pos + 1 < text.size() && text[pos] == '"' && text[pos + 1] == '"')
            pos += 2;
        else
            break;
    }
    std::string item;
    while (!IsSeparatorOrEnd(text, pos)) {
        if (text[pos] == '"') {
            ++pos;
            // Inside quotes, separators are copied into the item. An unclosed quote runs to the
            // end of the text.
            while (pos < text.size() && text[pos] != '"')
                item += text[pos++];
            if (pos < text.size())
                ++pos; // the closing quote
        } else {
            item += text[pos++];
        }
    }
    return item;
}

std::vector<std::string> SplitCommandLine(std::string_view text) {
    std::vector<std::string> items;
    std::size_t pos = 0;
    for (std::string item = NextCommandLineItem(text, pos); !item.empty();
         item = NextCommandLineItem(text, pos))
        items.push_back(std::move(item));
    return items;
}

std::string FirstCommandLineItem(std::string_view text) {
    std::size_t pos = 0;
    return NextCommandLineItem(text, pos);
}

} // namespace tarsel
