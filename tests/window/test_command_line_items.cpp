#include "window/CommandLineItems.h"

#include <gtest/gtest.h>

using namespace tarsel;

using Items = std::vector<std::string>;

TEST(CommandLineItems, SplitsTheWayTheProgramHasAlwaysReadItsCommandLine) {
    const struct {
        const char* line;
        Items items;
    } cases[] = {
        {"", {}},
        {"   \t ", {}},
        {"tarsel", {"tarsel"}},
        {"tarsel baza.fdb /A /B", {"tarsel", "baza.fdb", "/A", "/B"}},
        {"  tarsel\tbaza.fdb\t/a  ", {"tarsel", "baza.fdb", "/a"}},
        // separators are every code from 1 to 32, not only blanks and tabs
        {"tarsel\x01"
         "a\x1f"
         "b",
         {"tarsel", "a", "b"}},
        {"tarsel \"C:\\moje dane\\baza.fdb\" /A", {"tarsel", "C:\\moje dane\\baza.fdb", "/A"}},
        // quotes around a part of an item are dropped; the item stays whole
        {"tarsel C:\\\"moje dane\"\\baza.fdb", {"tarsel", "C:\\moje dane\\baza.fdb"}},
        // an empty pair right after the program's name is no item
        {"tarsel \"\" /A", {"tarsel", "/A"}},
        {"tarsel \"\"\"\" \"\"  x", {"tarsel", "x"}},
        // no escape character: a backslash before the closing quote is ordinary
        {"tarsel \"C:\\dane\\\" /A", {"tarsel", "C:\\dane\\", "/A"}},
        // an unclosed quote takes the rest, separators included
        {"tarsel \"C:\\a b /A", {"tarsel", "C:\\a b /A"}},
        // a lone quote at the very end gives an empty item, which is no argument
        {"tarsel x \"", {"tarsel", "x"}},
        // UTF-8 letters are never separators
        {"tarsel zażółć.fdb", {"tarsel", "zażółć.fdb"}},
        {"tarsel a\"\"b", {"tarsel", "ab"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SplitCommandLine(c.line), c.items) << c.line;
}

TEST(CommandLineItems, TextEndsAtItsFirstNul) {
    const std::string line("a b\0c", 5);
    EXPECT_EQ(SplitCommandLine(line), (Items{"a", "b"}));
}

TEST(CommandLineItems, FirstItemOfAFieldText) {
    const struct {
        const char* text;
        const char* first;
    } cases[] = {
        {"", ""},
        {"    ", ""},
        {"  /srv/dane/baza.fdb  ", "/srv/dane/baza.fdb"},
        {"/srv/moje dane/baza.fdb", "/srv/moje"},
        {"\"/srv/moje dane/baza.fdb\"", "/srv/moje dane/baza.fdb"},
        {"/a\"b c\"d.fdb", "/ab cd.fdb"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FirstCommandLineItem(c.text), c.first) << c.text;
}
