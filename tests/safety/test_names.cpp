/*
 * Table tests for the name helpers. They cover a path's file-name part and its ".bak" safety-copy
 * name under Windows or POSIX separators, time stamps, size figures, temporary names, the 255-byte
 * path limit, and quote removal. Each row pairs an input with the exact text expected, so the
 * tables also record edge cases such as empty paths, names with several dots, and dotted folder
 * names.
 */
#include "safety/Names.h"

#include <gtest/gtest.h>

namespace tarsel {
namespace {

// One row: a path, the file-name part expected from it, and the safety-copy name expected from it.
struct PathCase {
    const char* path;
    const char* fileNamePart;
    const char* safetyCopyName;
};

// With Windows separators, both '\' and a drive's ':' end the folder part, but '/' does not, so
// "C:/dane/baza.fdb" keeps "/dane/baza.fdb". Only a dot inside the name part starts the extension:
// "C:\dane.old\baza" gets ".bak" appended.
TEST(Names, WindowsSeparators) {
    const PathCase cases[] = {
        {"C:\\dane\\baza.fdb", "baza.fdb", "C:\\dane\\baza.bak"},
        {"D:baza.fdb", "baza.fdb", "D:baza.bak"},
        {"C:\\dane\\baza.kopia.fdb", "baza.kopia.fdb", "C:\\dane\\baza.kopia.bak"},
        {"C:\\dane\\baza", "baza", "C:\\dane\\baza.bak"},
        {"C:\\dane.old\\baza", "baza", "C:\\dane.old\\baza.bak"},
        {"C:/dane/baza.fdb", "/dane/baza.fdb", "C:/dane/baza.bak"},
        {"baza", "baza", "baza.bak"},
        {"", "", ".bak"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileNamePart(c.path, WindowsSeparators), c.fileNamePart) << c.path;
        EXPECT_EQ(SafetyCopyName(c.path, WindowsSeparators), c.safetyCopyName) << c.path;
    }
}

// With POSIX separators only '/' separates, so a Windows path is one whole name. A name starting
// with a dot counts as all extension: ".hidden" becomes ".bak". A trailing slash leaves an empty
// name part.
TEST(Names, PosixSeparators) {
    const PathCase cases[] = {
        {"/srv/dane/baza.fdb", "baza.fdb", "/srv/dane/baza.bak"},
        {"/srv/dane/baza.kopia.fdb", "baza.kopia.fdb", "/srv/dane/baza.kopia.bak"},
        {"/srv/dane.old/baza", "baza", "/srv/dane.old/baza.bak"},
        {"baza.fdb", "baza.fdb", "baza.bak"},
        {"C:\\dane\\baza.fdb", "C:\\dane\\baza.fdb", "C:\\dane\\baza.bak"},
        {"/srv/dane/.hidden", ".hidden", "/srv/dane/.bak"},
        {"/srv/dane/", "", "/srv/dane/.bak"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileNamePart(c.path), c.fileNamePart) << c.path;
        EXPECT_EQ(SafetyCopyName(c.path), c.safetyCopyName) << c.path;
    }
}

// The hour and second are padded to two digits and the minute is not, so {9, 5, 7} gives
// "09-5-07".
TEST(Names, TimeStamp) {
    const struct {
        TimeOfDay time;
        const char* stamp;
    } cases[] = {
        {{9, 5, 7}, "09-5-07"},     {{14, 35, 0}, "14-35-00"}, {{0, 0, 9}, "00-0-09"},
        {{23, 59, 59}, "23-59-59"}, {{14, 5, 7}, "14-5-07"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TimeStamp(c.time), c.stamp);
}

// Bytes are rounded to the nearest KiB, with 512 rounding up, and printed with a space before the
// last three digits only. Under 1000 that space leads, as in " 1". INT64_MAX / 1024 is just under
// 9007199254740992, and it rounds up to that without overflowing.
TEST(Names, SizeFigureText) {
    const std::int64_t KiB = 1024;
    const struct {
        std::int64_t bytes;
        const char* text;
    } cases[] = {
        {0, " 0"},
        {1, " 0"},
        {511, " 0"},
        {512, " 1"},
        {KiB, " 1"},
        {KiB + 511, " 1"},
        {KiB * 3 / 2, " 2"},
        {KiB * 5 / 2, " 3"},
        {100 * KiB, " 100"},
        {999 * KiB + 511, " 999"},
        {999 * KiB + 512, "1 000"},
        {1001 * KiB, "1 001"},
        {123456 * KiB, "123 456"},
        {1234567 * KiB, "1234 567"},
        {5 * KiB * KiB * KiB, "5242 880"},
        {INT64_MAX, "9007199254740 992"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SizeFigureText(c.bytes), c.text) << c.bytes;
}

// The folder is joined exactly as given, trailing slash included, followed by the file-name part,
// a space, the stamp and the extension.
TEST(Names, TemporaryNamesJoinFolderFileNamePartStampAndExtension) {
    EXPECT_EQ(TemporaryName("/tmp/tarsel-abc/", "/srv/dane/baza.fdb", "14-5-07", ".fbk"),
              "/tmp/tarsel-abc/baza.fdb 14-5-07.fbk");
    EXPECT_EQ(TemporaryName("/tmp/tarsel-abc/", "baza.fdb", "14-5-08", ".fb"),
              "/tmp/tarsel-abc/baza.fdb 14-5-08.fb");
}

// folder200 is "/" plus 198 bytes plus "/", which is 200 bytes, so adding 55 more gives exactly
// the 255-byte limit.
TEST(Names, PathsFitTheEngineOnlyWithin255Bytes) {
    const std::string folder200 = "/" + std::string(198, 'd') + "/";
    const struct {
        std::string database;
        std::string temporaryFolder;
        bool fits;
    } cases[] = {
        {"/srv/dane/baza.fdb", "/tmp/", true},
        {folder200 + std::string(55, 'b'), "/tmp/", true},  // 255 bytes: the limit itself
        {folder200 + std::string(56, 'b'), "/tmp/", false}, // one byte over
        {"/" + std::string(240, 'a'), "/tmp/", false},      // fits, but its temporary names don't
        {"/srv/" + std::string(200, 'c'), "/tmp/", true},   // names of 5+14+200+13 = 232 bytes
        {"/srv/" + std::string(200, 'c'), "/tmp/" + std::string(24, 'x') + "/", false},
    };
    // The last row adds 25 bytes ("x" times 24 and "/") to the 232-byte temporary names, which
    // makes 257 and goes over 255.
    for (const auto& c : cases)
        EXPECT_EQ(PathsFitTheEngine(c.database, c.temporaryFolder), c.fits)
            << c.database.size() << " " << c.temporaryFolder;
}

// Every '"' is removed wherever it stands, and leading and trailing spaces stay.
TEST(Names, QuotesAreRemovedAndNothingElseChanges) {
    EXPECT_EQ(WithoutQuotes("\"/srv/dane/baza.fdb\""), "/srv/dane/baza.fdb");
    EXPECT_EQ(WithoutQuotes(" /srv/\"da\"ne/baza.fdb "), " /srv/dane/baza.fdb ");
    EXPECT_EQ(WithoutQuotes("\"\""), "");
}

// Files that exist in the cases below.
bool ExistsInTheTable(const std::string& path) {
    // Only these exact spellings exist, so a quoted spelling such as "\"q1.fdb\"" counts as
    // missing.
    return path == "q\"1.fdb" || path == "q1.fdb" || path == "/srv/baza.fdb";
}

// The field is first looked up as written. Only when that name is missing are the quotes removed,
// and that result is returned whether or not it exists.
TEST(NamedFile, TakesANameThatExistsAsItStandsAndRemovesQuotesOnlyOtherwise) {
    const struct {
        const char* field;
        const char* named;
    } cases[] = {
        {"q\"1.fdb", "q\"1.fdb"},               // a quote that is part of a real name
        {"\"q1.fdb\"", "q1.fdb"},               // quotes that wrap a name
        {"\"/srv/baza.fdb\"", "/srv/baza.fdb"}, // the same with a path
        {"q\"2.fdb", "q2.fdb"},                 // neither exists: the quotes go, as always
    };
    for (const auto& c : cases)
        EXPECT_EQ(NamedFile(c.field, ExistsInTheTable), c.named) << c.field;
}

} // namespace
} // namespace tarsel
