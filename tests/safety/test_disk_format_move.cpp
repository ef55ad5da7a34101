/*
 * Tests reading a Firebird database's on-disk format version from a header page, and deciding
 * whether a file may be moved to a newer format. HeaderPage builds a small page for
 * OdsOfHeaderPage to parse or reject. One table of MoveFacts drives DecideMove, OfferMove and
 * MoveRefusalText together, so each verdict is checked against whether the move is offered and
 * whether a refusal text exists. The remaining tests check that the texts name the package, path,
 * sizes and versions an administrator needs.
 */
#include "safety/DiskFormatMove.h"

#include <gtest/gtest.h>

using namespace tarsel;

namespace {

// The first bytes of a header page: type, page size, the version word with Firebird's flag, the
// minor version at byte 64.
std::string HeaderPage(unsigned char type, unsigned versionWord, unsigned minor) {
    // 96 bytes reach past the minor word at 64–65, so a 65-byte prefix cuts that word in half and
    // must be rejected.
    std::string page(96, '\0');
    page[0] = static_cast<char>(type);
    // Little-endian 0x2000, so the page size reads as 8192.
    page[16] = 0x00, page[17] = 0x20; // 8192
    // Low byte first: 0x800C is stored as 0x0C, 0x80, the 0x8000 bit being the flag and 12 the
    // major version.
    page[18] = static_cast<char>(versionWord & 0xff);
    page[19] = static_cast<char>(versionWord >> 8);
    page[64] = static_cast<char>(minor & 0xff);
    page[65] = static_cast<char>(minor >> 8);
    return page;
}

} // namespace

TEST(DiskFormatMove, HeaderPageGivesTheVersion) {
    const struct {
        std::string bytes;
        // nullopt marks bytes the parser must refuse.
        std::optional<OdsVersion> version;
    } cases[] = {
        {HeaderPage(1, 0x800C, 0), OdsVersion{12, 0}},
        {HeaderPage(1, 0x800D, 0), OdsVersion{13, 0}},
        {HeaderPage(1, 0x800D, 1), OdsVersion{13, 1}},
        {HeaderPage(1, 0x800B, 2), OdsVersion{11, 2}},
        {HeaderPage(1, 0x000C, 0), std::nullopt}, // InterBase's, without Firebird's flag
        {HeaderPage(2, 0x800C, 0), std::nullopt}, // not a header page
        {HeaderPage(1, 0x800C, 0).substr(0, 65), std::nullopt},
        {std::string(), std::nullopt},
    };
    // The byte count is printed so a failing row can be told apart.
    for (const auto& c : cases)
        EXPECT_EQ(OdsOfHeaderPage(c.bytes), c.version) << c.bytes.size();
}

TEST(DiskFormatMove, OnlyAnOds12FileUnderFirebird4WithFirebird3sEngineMoves) {
    const OdsVersion ods12{12, 0}, ods13{13, 0}, ods131{13, 1}, ods112{11, 2};
    const struct {
        MoveFacts facts;
        MoveVerdict verdict;
        bool offered;
    } cases[] = {
        {{ods12, ods13, true}, MoveVerdict::Move, true},
        {{OdsVersion{12, 2}, ods13, true}, MoveVerdict::Move, true},
        {{ods12, ods13, false}, MoveVerdict::NoFirebird3, true},
        {{ods13, ods13, true}, MoveVerdict::AlreadyCurrent, false},
        {{ods13, ods131, true}, MoveVerdict::AlreadyCurrent, false},
        {{ods131, ods13, true}, MoveVerdict::TooNew, false},
        {{ods112, ods13, true}, MoveVerdict::TooOld, false},
        {{ods12, ods12, true}, MoveVerdict::NotOnThisSeries, false},
        {{ods12, std::nullopt, true}, MoveVerdict::NotOnThisSeries, false},
        {{std::nullopt, ods13, true}, MoveVerdict::NotADatabase, false},
    };
    for (const auto& c : cases) {
        // The expected verdict is printed as a number to identify the failing row.
        EXPECT_EQ(DecideMove(c.facts), c.verdict) << static_cast<int>(c.verdict);
        EXPECT_EQ(OfferMove(c.facts), c.offered) << static_cast<int>(c.verdict);
        const std::optional<std::string> text =
            MoveRefusalText(c.verdict, c.facts, "/srv/baza.fdb", "Brak pliku x.");
        // Every verdict except Move must yield a refusal text.
        EXPECT_EQ(text.has_value(), c.verdict != MoveVerdict::Move);
        if (text) {
            // Each refusal must say that nothing was changed.
            EXPECT_NE(text->find("Nic nie zostało zmienione."), std::string::npos) << *text;
        }
    }
}

TEST(DiskFormatMove, RefusalsNameWhatTheAdministratorNeeds) {
    const MoveFacts missing{OdsVersion{12, 0}, OdsVersion{13, 0}, false};
    const std::string engine =
        *MoveRefusalText(MoveVerdict::NoFirebird3, missing, "/srv/baza.fdb", "Brak pliku x.");
    EXPECT_NE(engine.find("firebird3.0-server-core"), std::string::npos) << engine;
    EXPECT_NE(engine.find("Brak pliku x."), std::string::npos) << engine;
    const std::string old = *MoveRefusalText(
        MoveVerdict::TooOld, {OdsVersion{11, 2}, OdsVersion{13, 0}, true}, "/srv/baza.fdb");
    EXPECT_NE(old.find("ODS 11.2"), std::string::npos) << old;
    const std::string current = *MoveRefusalText(
        MoveVerdict::AlreadyCurrent, {OdsVersion{13, 0}, OdsVersion{13, 0}, true}, "/srv/b.fdb");
    EXPECT_NE(current.find("nie ma czego przenosić"), std::string::npos) << current;
    EXPECT_NE(current.find("/srv/b.fdb"), std::string::npos) << current;
    // Byte counts are shown in kilobytes, so 3 * 1024 * 1024 bytes reads as 3072 KB.
    const std::string space = MoveSpaceText("/tmp/", 3 * 1024 * 1024, 1024 * 1024);
    EXPECT_NE(space.find("3072 KB"), std::string::npos) << space;
    EXPECT_NE(space.find("1024 KB"), std::string::npos) << space;
    EXPECT_NE(MoveDoneText("/srv/b.fdb.bak").find("DataTypeCompatibility"), std::string::npos);
    EXPECT_NE(MoveDoneText("/srv/b.fdb.bak").find("/srv/b.fdb.bak"), std::string::npos);
}

TEST(DiskFormatMove, SeriesNameTheirFormats) {
    EXPECT_EQ(OdsWrittenBySeries("3.0"), (OdsVersion{12, 0}));
    EXPECT_EQ(OdsWrittenBySeries("4.0"), (OdsVersion{13, 0}));
    // A series with no known format, such as 2.5, gives nullopt.
    EXPECT_EQ(OdsWrittenBySeries("2.5"), std::nullopt);
}
