/*
 * Round-trips DatabaseFacts through EncodeFacts and DecodeFacts, once with default facts and once
 * with every field set. It also checks that truncated, extended, mis-prefixed or empty text
 * decodes to nothing.
 */
#include "services/FactsText.h"

#include <gtest/gtest.h>

using namespace tarsel;

namespace {

// Fills every field, using texts with colons, digits, line breaks and non-ASCII letters. If the
// encoding mistook any of them for a separator, the round trip would fail.
DatabaseFacts EveryFactSet() {
    DatabaseFacts facts;
    facts.shutdownMode = 2;
    facts.activeIndexes = 17;
    facts.activeUserIndexes = 3;
    facts.pageSize = 16384;
    facts.owner = "WŁAŚCICIEL 1:2";
    facts.dialect = 1;
    facts.odsMajor = 12;
    facts.odsMinor = 2;
    facts.backupState = 1;
    facts.sweepInterval = 0;
    facts.pageBuffers = 2048;
    facts.forcedWrites = true;
    facts.readOnly = true;
    facts.reserveSpace = true;
    facts.secondaryFiles = {"/srv/b.fd2", "/srv/3:4.fd3"};
    facts.shadowFiles = {{1, "/srv/cień.shd"}, {1, "/srv/cień.sh2"}};
    facts.differenceFile = "/var/delta\nfile";
    facts.systemComments = {{"CHARACTER SET", "UTF8", "12:tekst\r\n"}, {"DOMAIN", "RDB$1", ""}};
    facts.fileId = "0a0b";
    facts.holdsAccounts = true;
    facts.encrypted = true;
    facts.throughServer = true;
    facts.serverPid = 4242;
    return facts;
}

} // namespace

// Names and texts hold colons, digits and line feeds: every byte comes back.
TEST(FactsText, EveryFactComesBack) {
    for (const DatabaseFacts& facts : {DatabaseFacts{}, EveryFactSet()}) {
        const std::optional<DatabaseFacts> back = DecodeFacts(EncodeFacts(facts));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, facts);
    }
}

TEST(FactsText, TextThatIsNotWholeIsRefused) {
    const std::string text = EncodeFacts(EveryFactSet());
    // The broken inputs are: empty text, the last byte dropped, an extra item appended, a huge
    // leading number, and a stray leading letter.
    for (const std::string& broken : {std::string(), text.substr(0, text.size() - 1), text + "1:x",
                                      "9999999999:" + text, "x" + text}) {
        // Only the first 40 characters are printed, which keeps failure output short.
        EXPECT_EQ(DecodeFacts(broken), std::nullopt) << broken.substr(0, 40);
    }
}
