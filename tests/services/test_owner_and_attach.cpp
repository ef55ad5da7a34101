// The run's own database attachments and the name a restore runs under, as the engine reads them.

#include "FakeClientLibrary.h"
#include "services/AttachBlock.h"
#include "services/Errors.h"
#include "services/OwnerAccount.h"

#include <gtest/gtest.h>
#include <ibase.h>

using namespace tarsel;
using tarsel::testing::Bytes;

namespace {

TEST(DatabaseAttachBlock, SkipsTriggersAndLingerForEveryAccount) {
    // The tags as the engine's header defines them, so that a wrong value cannot pass.
    const std::string invisible =
        Bytes({isc_dpb_no_db_triggers, 1, 1}) + Bytes({isc_dpb_nolinger, 0});
    const struct {
        const char* user;
        const char* password;
        std::string expected;
    } cases[] = {
        {"SYSDBA", "bluntorch",
         Bytes({isc_dpb_version1, isc_dpb_user_name, 6}) + "SYSDBA" + Bytes({isc_dpb_password, 9}) +
             "bluntorch" + invisible},
        {"\"Jan\"", "", Bytes({1, 28, 5}) + "\"Jan\"" + Bytes({29, 0}) + invisible},
        {"", "", Bytes({1, 28, 0, 29, 0}) + invisible},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BuildDatabaseAttachBlock(c.user, c.password), c.expected) << c.user;
    EXPECT_EQ(Bytes({72, 1, 1, 88, 0}), invisible);
}

TEST(DatabaseAttachBlock, CarriesARoleOnlyWhenThereIsOne) {
    const std::string invisible =
        Bytes({isc_dpb_no_db_triggers, 1, 1}) + Bytes({isc_dpb_nolinger, 0});
    EXPECT_EQ(BuildDatabaseAttachBlock("ANNA", "x", "RDB$ADMIN"),
              Bytes({isc_dpb_version1, isc_dpb_user_name, 4}) + "ANNA" +
                  Bytes({isc_dpb_password, 1}) + "x" + Bytes({isc_dpb_sql_role_name, 9}) +
                  "RDB$ADMIN" + invisible);
    EXPECT_EQ(BuildDatabaseAttachBlock("ANNA", "x", ""), BuildDatabaseAttachBlock("ANNA", "x"));
    EXPECT_THROW(BuildDatabaseAttachBlock("ANNA", "x", std::string(256, 'r')), EIBClientError);
}

TEST(DatabaseAttachBlock, OverlongAccountIsRefused) {
    EXPECT_THROW(BuildDatabaseAttachBlock(std::string(256, 'a'), "x"), EIBClientError);
    EXPECT_THROW(BuildDatabaseAttachBlock("SYSDBA", std::string(256, 'p')), EIBClientError);
    EXPECT_NO_THROW(BuildDatabaseAttachBlock(std::string(255, 'a'), std::string(255, 'p')));
}

TEST(OwnerNames, TheEngineReadsNamesAsItsParameterBlocksDo) {
    const struct {
        const char* written;
        std::optional<std::string> read;
    } cases[] = {
        {"sysdba", "SYSDBA"},
        {"Jan", "JAN"},
        {"\"Jan\"", "Jan"},
        {"'jan'", "JAN"},                   // single quotes: an identifier still in capitals
        {"'jan kowalski'", "jan kowalski"}, // not an identifier: as written
        {"\"a\"\"b\"", "a\"b"},             // a doubled quote stands for one
        {"\"\"\"Jan\"\"\"", "\"Jan\""},
        {"jan kowalski", "jan kowalski"}, // not an identifier: kept, not capitalised
        {"1st", "1st"},                   // an identifier can't start with a digit
        {"Łukasz", "Łukasz"},
        {"_$x9", "_$X9"},
        {"", ""},
        {"\"Jan", std::nullopt}, // never closed
        {"\"Jan\"x", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EngineUserName(c.written), c.read) << c.written;
}

TEST(OwnerNames, EachFormIsReadAsTheOwnerAfterItsReadings) {
    const struct {
        const char* owner;
        std::vector<std::string> forms; // survives two readings, then one
    } cases[] = {
        {"JAN", {"JAN"}},
        {"SYSDBA", {"SYSDBA"}},
        {"Jan", {"\"\"\"Jan\"\"\"", "\"Jan\""}},
        {"a\"b", {"a\"b"}}, // not an identifier: read as written
        {"\"Jan\"", {"\"\"\"\"\"\"\"Jan\"\"\"\"\"\"\"", "\"\"\"Jan\"\"\""}},
        {"ŁUKASZ", {"ŁUKASZ"}},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> forms = OwnerNameForms(c.owner);
        EXPECT_EQ(forms, c.forms) << c.owner;
        const auto once = EngineUserName(forms.back());
        EXPECT_EQ(once, c.owner) << forms.back();
        const auto first = EngineUserName(forms.front());
        ASSERT_TRUE(first) << forms.front();
        EXPECT_EQ(EngineUserName(*first), c.owner) << forms.front();
    }
}

} // namespace
