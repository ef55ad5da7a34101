/*
 * Checks, case by case, two decisions made from the command line before any window exists: whether
 * the arguments ask only for usage or version text, and what single line to print when no display
 * is available. Each case carries its own set of existing file names, and a lambda over that set
 * answers the functions' file-exists question, so no real files are touched.
 */
#include "app/Information.h"

#include <gtest/gtest.h>

#include <set>

using tarsel::AskedForInformation;
using tarsel::InformationRequest;
using tarsel::NoWindowText;

// The expected outcomes show that an exact --help, -h, --version or -V counts only as the sole
// argument, and only when no file of that name exists; the same spellings inside a longer list
// yield None.
TEST(AskedForInformation, OnlyTheOneArgumentAndOnlyWhenNoSuchFileExists) {
    struct Case {
        std::vector<std::string> arguments;
        // Names the existence callback treats as files; any other name counts as missing.
        std::set<std::string> existing;
        InformationRequest request;
    };
    const std::vector<Case> cases{
        {{"--help"}, {}, InformationRequest::Usage},
        {{"-h"}, {}, InformationRequest::Usage},
        {{"--version"}, {}, InformationRequest::Version},
        {{"-V"}, {}, InformationRequest::Version},
        // A database of that name is compacted as before.
        {{"--help"}, {"--help"}, InformationRequest::None},
        {{"-V"}, {"-V"}, InformationRequest::None},
        // Anywhere else it is an ignored argument or the database's name.
        {{"baza.fdb", "--help"}, {}, InformationRequest::None},
        {{"--help", "/A"}, {}, InformationRequest::None},
        {{"--version", "--help"}, {}, InformationRequest::None},
        {{}, {}, InformationRequest::None},
        // Nothing but the exact spellings.
        {{"-help"}, {}, InformationRequest::None},
        {{"--HELP"}, {}, InformationRequest::None},
        {{"-v"}, {}, InformationRequest::None},
        {{"/?"}, {}, InformationRequest::None},
        {{"--help "}, {}, InformationRequest::None},
    };
    for (const Case& c : cases) {
        // Labels failures by the first argument, or by "no arguments" for an empty list, where
        // front() would be undefined.
        SCOPED_TRACE(c.arguments.empty() ? std::string("no arguments") : c.arguments.front());
        EXPECT_EQ(
            AskedForInformation(
                c.arguments, [&](const std::string& name) { return c.existing.count(name) > 0; }),
            c.request);
    }
}

// Without a display an interactive start can't show its window; what it says instead must be true
// of what was typed.
TEST(NoWindowText, NamesTheDatabaseOrWhatTheCommandLineLacks) {
    // Shared tail of every expected text for a case where no display was set at all.
    const std::string noDisplay = "brak ekranu dla okna (nie ustawiono DISPLAY ani "
                                  "WAYLAND_DISPLAY); defragmentacja bez okna: tarsel plik-bazy /A";
    struct Case {
        std::vector<std::string> arguments;
        // Passed separately from the arguments; in the quoted case it is the name without its
        // quotes, and the expected text uses that form.
        std::string database;
        std::set<std::string> existing;
        // unavailableDisplay is empty when no display was set; given as DISPLAY=:9, the text names
        // it instead of saying none was set.
        std::string unavailableDisplay, text;
    };
    // An option in the first position is treated as misplaced or unknown only while no file of
    // that name exists; then the text begins with "tarsel:" rather than the name.
    const std::vector<Case> cases{
        {{}, "", {}, "", "tarsel: " + noDisplay},
        {{"/srv/data/baza.fdb"}, "/srv/data/baza.fdb", {}, "", "/srv/data/baza.fdb: " + noDisplay},
        {{"\"/srv/baza.fdb\"", "/B"},
         "/srv/baza.fdb",
         {"/srv/baza.fdb"},
         "",
         "/srv/baza.fdb: " + noDisplay},
        {{"baza.fdb"},
         "baza.fdb",
         {},
         "DISPLAY=:9",
         "baza.fdb: brak ekranu dla okna (nie można otworzyć DISPLAY=:9); defragmentacja bez okna: "
         "tarsel plik-bazy /A"},
        {{"--help", "x"},
         "--help",
         {},
         "",
         "tarsel: --help działa tylko jako jedyny argument (tarsel --help); pierwszym argumentem "
         "jest zawsze nazwa pliku bazy danych"},
        {{"-V", "/B"},
         "-V",
         {},
         "",
         "tarsel: -V działa tylko jako jedyny argument (tarsel -V); pierwszym argumentem jest "
         "zawsze nazwa pliku bazy danych"},
        {{"-help"},
         "-help",
         {},
         "",
         "tarsel: nieznana opcja -help; pierwszym argumentem jest zawsze nazwa pliku bazy danych "
         "(tarsel --help)"},
        {{"/A"},
         "/A",
         {},
         "",
         "tarsel: brak nazwy pliku bazy danych przed /A; pierwszym argumentem jest zawsze nazwa "
         "pliku: tarsel plik-bazy /A"},
        {{"/b", "/a"},
         "/b",
         {},
         "",
         "tarsel: brak nazwy pliku bazy danych przed /b; pierwszym argumentem jest zawsze nazwa "
         "pliku: tarsel plik-bazy /A"},
        // A file of that name is the database, as the first argument always is.
        {{"-help"}, "-help", {"-help"}, "", "-help: " + noDisplay},
        {{"--help", "x"}, "--help", {"--help"}, "", "--help: " + noDisplay},
        {{"/A"}, "/A", {"/A"}, "", "/A: " + noDisplay},
        // Only the exact forms are options; "/AB" is just a name.
        {{"/AB"}, "/AB", {}, "", "/AB: " + noDisplay},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.empty() ? std::string("no arguments") : c.arguments.front());
        EXPECT_EQ(NoWindowText(c.arguments, c.database, c.unavailableDisplay,
                               [&](const std::string& name) { return c.existing.count(name) > 0; }),
                  c.text);
    }
}
