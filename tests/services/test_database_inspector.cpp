// The inspector's reading of the comments on the engine's own objects, which come from the engine
// as one text: each comment's kind, name and text with their lengths in front.

#include "services/DatabaseInspector.h"

#include <gtest/gtest.h>

namespace tarsel {
namespace {

TEST(ParseSystemComments, ReadsEveryCommentWholeAndSortsThem) {
    const struct {
        const char* name;
        std::string encoded;
        std::optional<std::vector<SystemComment>> expected;
    } cases[] = {
        {"none", "", std::vector<SystemComment>{}},
        {"one of each kind, in no order",
         "G18:RDB$SECURITY_CLASS5:Klasy"
         "R9:RDB$ADMIN4:Rola"
         "C4:UTF86:Zestaw"
         "L7:PXW_PLK3:Sor"
         "D15:RDB$DESCRIPTION4:Opis",
         std::vector<SystemComment>{{"CHARACTER SET", "UTF8", "Zestaw"},
                                    {"COLLATION", "PXW_PLK", "Sor"},
                                    {"DOMAIN", "RDB$DESCRIPTION", "Opis"},
                                    {"ROLE", "RDB$ADMIN", "Rola"},
                                    {"SEQUENCE", "RDB$SECURITY_CLASS", "Klasy"}}},
        // A routine of a package and a parameter come by their dotted path.
        {"Firebird 4's package, its routines and a parameter",
         "Q49:RDB$TIME_ZONE_UTIL.TRANSITIONS.RDB$TIME_ZONE_NAME6:Strefa"
         "K18:RDB$TIME_ZONE_UTIL6:Strefy"
         "P30:RDB$TIME_ZONE_UTIL.TRANSITIONS5:Zmian"
         "F35:RDB$TIME_ZONE_UTIL.DATABASE_VERSION7:Wersja!"
         "A22:RDB$TIME_ZONE_UTIL.F.A1:a"
         "E5:RDB$E1:e"
         "B5:RDB$B1:b",
         std::vector<SystemComment>{{"EXCEPTION", "RDB$E", "e"},
                                    {"FILTER", "RDB$B", "b"},
                                    {"FUNCTION", "RDB$TIME_ZONE_UTIL.DATABASE_VERSION", "Wersja!"},
                                    {"FUNCTION PARAMETER", "RDB$TIME_ZONE_UTIL.F.A", "a"},
                                    {"PACKAGE", "RDB$TIME_ZONE_UTIL", "Strefy"},
                                    {"PROCEDURE", "RDB$TIME_ZONE_UTIL.TRANSITIONS", "Zmian"},
                                    {"PROCEDURE PARAMETER",
                                     "RDB$TIME_ZONE_UTIL.TRANSITIONS.RDB$TIME_ZONE_NAME",
                                     "Strefa"}}},
        // A text may hold anything, the separators and multi-byte letters included.
        {"texts with colons, digits, quotes and Polish letters",
         "C7:WIN125017:1:2 'x'\nG3:żół" + std::string("C4:UTF80:"),
         std::vector<SystemComment>{{"CHARACTER SET", "UTF8", ""},
                                    {"CHARACTER SET", "WIN1250", "1:2 'x'\nG3:żół"}}},
        {"an unknown kind", "X4:UTF81:a", std::nullopt},
        {"a text shorter than its length", "C4:UTF89:abc", std::nullopt},
        {"no length", "C:UTF81:a", std::nullopt},
        {"no text", "C4:UTF8", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseSystemComments(c.encoded), c.expected) << c.name;
}

} // namespace
} // namespace tarsel
