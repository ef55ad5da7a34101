/*
 * Checks the last-resort error text and where an exception is located. LastResortText builds
 * "Exception <class> in module <module> at <offset>." and then the message with a full stop, each
 * followed by CRLF, and caps the result at 1023 bytes. LocateCode turns an exception's raise
 * address into a module file name and an offset, which the last test compares with the offset
 * dladdr reports.
 */
#include "app/LastResort.h"
#include "services/Errors.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

using namespace tarsel;

// The offset is printed as uppercase hex padded to eight digits. A message ending in "." gets no
// second full stop, "Stop!" still gets one, and an empty message gets none.
TEST(LastResort, TextNamesClassModuleOffsetAndAddsAFullStopUnlessThereIsOne) {
    const struct {
        const char* message;
        std::uintptr_t offset;
        const char* text;
    } cases[] = {
        {"Invalid file name - a[1]", 0x1A2B,
         "Exception EComboEditError in module tarsel at 00001A2B.\r\nInvalid file name - "
         "a[1].\r\n"},
        {"Gotowe.", 0xDEADBEEF,
         "Exception EComboEditError in module tarsel at DEADBEEF.\r\nGotowe.\r\n"},
        {"Stop!", 0, "Exception EComboEditError in module tarsel at 00000000.\r\nStop!.\r\n"},
        {"", 7, "Exception EComboEditError in module tarsel at 00000007.\r\n\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LastResortText("EComboEditError", "tarsel", c.offset, c.message), c.text);
}

TEST(LastResort, TextIsCutAfter1023CharactersNeverInsideALetter) {
    const std::string ascii = LastResortText("E", "m", 0, std::string(2000, 'x'));
    EXPECT_EQ(ascii.size(), 1023u);
    EXPECT_EQ(ascii.back(), 'x');
    // "ż" is two bytes; a cut through one drops the half letter
    const std::string prefix = LastResortText("E", "m", 0, "");
    // The header without its trailing CRLF is prefix.size() - 2 bytes, called H. The message fills
    // the text so that byte 1023 falls inside the first two-byte "ż". That letter's half is
    // dropped, leaving H + (1022 - H) x's: 1022 bytes ending in 'x'.
    const std::string polish =
        LastResortText("E", "m", 0, std::string(1023 - (prefix.size() - 2) - 1, 'x') + "żżż");
    EXPECT_EQ(polish.size(), 1022u);
    EXPECT_EQ(polish.back(), 'x');
}

TEST(LastResort, ErrorIsLocatedInTheModuleThatRaisedIt) {
    try {
        throw EComboEditError("Invalid file name - a[1]");
    } catch (const Exception& e) {
        Dl_info info{};
        ASSERT_NE(::dladdr(e.RaiseAddress(), &info), 0);
        const CodeLocation where = LocateCode(e.RaiseAddress());
        // The raising module is this test executable, and the offset is counted from the module
        // base that dladdr reports.
        EXPECT_EQ(where.moduleFileName, "test_app_rules");
        EXPECT_EQ(where.offset, reinterpret_cast<std::uintptr_t>(e.RaiseAddress()) -
                                    reinterpret_cast<std::uintptr_t>(info.dli_fbase));
        char hex[32];
        // The offset is formatted with %08llX, the same form LastResortText uses, so the full text
        // can be compared.
        std::snprintf(hex, sizeof hex, "%08llX", static_cast<unsigned long long>(where.offset));
        EXPECT_EQ(LastResortText(e), std::string("Exception EComboEditError in module "
                                                 "test_app_rules at ") +
                                         hex + ".\r\nInvalid file name - a[1].\r\n");
    }
}
