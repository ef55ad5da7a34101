/*
 * Tests how EvaluateArguments reads the database file name and the /A, /B and /U switches. It is
 * fed either a Windows-style command line cut by SplitCommandLine or a POSIX argv passed through
 * ArgumentsOf. The first item is always taken as the file name, even if it looks like a switch.
 * Later items turn on autoStart, makeCopy or moveFormat when they match a switch in either case,
 * and anything else is ignored. Double quotes in an argv file name are removed unless the name
 * with its quotes is an existing file.
 */
#include "app/Options.h"
#include "support/TempFolder.h"
#include "window/CommandLineItems.h"

#include <gtest/gtest.h>

using namespace tarsel;
using tarsel::test::TempFolder;

namespace {
// The arguments as a Windows build reads them: the raw command line cut into items, the
// program's name dropped.
std::vector<std::string> ArgumentsFromLine(const std::string& line) {
    std::vector<std::string> items = SplitCommandLine(line);
    // This guards against an empty line, so erase is never called on an empty vector.
    if (!items.empty())
        items.erase(items.begin());
    return items;
}
} // namespace

// The table shows these rules. An empty quoted item leaves "/A" as the file name. A backslash
// before a closing quote stays literal, so "C:\dane\" keeps its backslash. An unclosed quote runs
// to the end of the line. A tab separates items. Repeated switches are harmless. "-A", "/AA" and a
// bare "A" turn nothing on.
TEST(Options, CommandLineGivesFileNameAndTheOptions) {
    const struct {
        const char* line;
        const char* dbFileName;
        bool autoStart, makeCopy, moveFormat;
    } cases[] = {
        {"tarsel", "", false, false, false},
        {"tarsel /A", "/A", false, false, false},
        {"tarsel baza.fdb /a /b", "baza.fdb", true, true, false},
        {"tarsel baza.fdb /A /B", "baza.fdb", true, true, false},
        {"tarsel baza.fdb /B /b /A /a", "baza.fdb", true, true, false},
        {"tarsel baza.fdb /B", "baza.fdb", false, true, false},
        {"tarsel baza.fdb -A /AA A / A", "baza.fdb", false, false, false},
        {"tarsel \"\" /A", "/A", false, false, false},
        {"tarsel \"C:\\moje dane\\baza.fdb\" /A", "C:\\moje dane\\baza.fdb", true, false, false},
        {"tarsel C:\\\"moje dane\"\\baza.fdb /B", "C:\\moje dane\\baza.fdb", false, true, false},
        {"tarsel \"C:\\dane\\\" /A", "C:\\dane\\", true, false, false},
        {"tarsel \"C:\\dane /A", "C:\\dane /A", false, false, false},
        {"tarsel baza.fdb\t/A", "baza.fdb", true, false, false},
        {"tarsel baza.fdb nic /A", "baza.fdb", true, false, false},
        {"tarsel baza.fdb /U", "baza.fdb", false, false, true},
        {"tarsel baza.fdb /a /u /B", "baza.fdb", true, true, true},
        {"tarsel /U /A", "/U", true, false, false},
        {"tarsel baza.fdb /UU -U U", "baza.fdb", false, false, false},
    };
    for (const auto& c : cases) {
        const CommandLineValues v = EvaluateArguments(ArgumentsFromLine(c.line));
        EXPECT_EQ(v.dbFileName, c.dbFileName) << c.line;
        EXPECT_EQ(v.autoStart, c.autoStart) << c.line;
        EXPECT_EQ(v.makeCopy, c.makeCopy) << c.line;
        EXPECT_EQ(v.moveFormat, c.moveFormat) << c.line;
    }
}

// Only the quote characters are removed: the inner space and the leading and trailing spaces all
// stay.
TEST(Options, FileNameFromArgvLosesEveryDoubleQuoteAndNothingElse) {
    const char* argv[] = {"tarsel", " /srv/\"a\" b.fdb ", "/a"};
    const CommandLineValues v = EvaluateArguments(ArgumentsOf(3, argv));
    EXPECT_EQ(v.dbFileName, " /srv/a b.fdb ");
    EXPECT_TRUE(v.autoStart);
}

// A double quote can be part of a real file's name: then removing it could name another file.
TEST(Options, AnExistingFileKeepsTheQuotesOfItsName) {
    // Both names exist here. The quoted name is kept whole because a file by exactly that name
    // exists, and removing its quote would name q1.fdb instead.
    TempFolder folder;
    const std::string quoted = folder.MakeFile("q\"1.fdb");
    folder.MakeFile("q1.fdb");
    const char* argv[] = {"tarsel", quoted.c_str(), "/A"};
    EXPECT_EQ(EvaluateArguments(ArgumentsOf(3, argv)).dbFileName, quoted);
    // Appended piece by piece: GCC 12 takes `"literal" + std::string&&` for an overlapping copy.
    std::string wrapped = "\"";
    wrapped += folder / "q1.fdb";
    wrapped += "\"";
    const char* wrappedArgv[] = {"tarsel", wrapped.c_str()};
    // With quotes around it, the name matches no file, so the quotes are removed and the result
    // names the real q1.fdb.
    EXPECT_EQ(EvaluateArguments(ArgumentsOf(2, wrappedArgv)).dbFileName, folder / "q1.fdb");
}
