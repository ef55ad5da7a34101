/*
 * Table-driven checks of the window's pure text and placement rules: the full stop added to error
 * texts, line-feed conversion, translation of file dialog filters, and centring on the desktop.
 */
#include "window/ErrorTexts.h"
#include "window/FileDialog.h"
#include "window/MessageBoxes.h"
#include "window/Placement.h"
#include "window/Texts.h"

#include <gtest/gtest.h>

using namespace tarsel;

// The full stop is added only when the last byte sorts after '.'. So ':' (0x3A) and digits get
// one, while '!', ')', ',', space, '-' and '.' itself, which sort before or equal it, do not.
TEST(DisplayRules, WindowErrorDisplayAddsAFullStopOnlyAfterCharactersSortingAfterIt) {
    const struct {
        const char *message, *shown;
    } cases[] = {
        {"", ""},
        {"No context-sensitive help installed", "No context-sensitive help installed."},
        {"kod 42", "kod 42."},
        {"uwaga:", "uwaga:."},
        {"Gotowe.", "Gotowe."},
        {"Stop!", "Stop!"},
        {"(b)", "(b)"},
        {"a,", "a,"},
        {"a ", "a "},
        {"a-", "a-"},
        {"zażółć", "zażółć."}, // the last byte of a UTF-8 letter sorts after "."
    };
    for (const auto& c : cases)
        EXPECT_EQ(WindowErrorText(c.message), c.shown) << c.message;
}

TEST(DisplayRules, CarriageReturnsBecomeLineFeedsAndPairsCountOnce) {
    // Only CR followed by LF collapses into one line feed. LF followed by CR stays as two breaks,
    // as the c-to-d step shows: c\n\rd gives c\n\nd.
    EXPECT_EQ(WithLineFeeds("a\rb\r\nc\n\rd\r"), "a\nb\nc\n\nd\n");
    EXPECT_EQ(WithLineFeeds(""), "");
}

TEST(DisplayRules, BrowseFiltersBecomeToolkitEntries) {
    EXPECT_EQ(ToolkitFilters(BrowseFilter),
              (std::vector<std::string>{"Bazy danych Firebird (*.fdb *.fb *.gdb)",
                                        "Wszystkie pliki (*)"}));
    // The pipe-separated text alternates a description and its pattern. *.* becomes *, and each
    // description gets its pattern in parentheses.
    EXPECT_EQ(ToolkitFilters("Wszystkie pliki|*.*|Bazy Firebird|*.fb|Bazy InterBase *.GDB|*.gdb"),
              (std::vector<std::string>{"Wszystkie pliki (*)", "Bazy Firebird (*.fb)",
                                        "Bazy InterBase *.GDB (*.gdb)"}));
    EXPECT_EQ(ToolkitFilters(""), std::vector<std::string>{});
}

// Each case rounds down: (1920-621)/2 = 649 and (1080-263)/2 = 408. A frame larger than the
// desktop gives 0, and a desktop starting at -1280 adds its left edge: -1280 + (3200-600)/2.
TEST(DisplayRules, FirstShowingCentresOnTheDesktopRoundingDownAndNeverNegative) {
    const struct {
        QRect desktop;
        QSize frame;
        QPoint at;
    } cases[] = {
        {{0, 0, 1920, 1080}, {621, 263}, {649, 408}},
        {{0, 0, 1921, 1081}, {620, 262}, {650, 409}},
        {{0, 0, 500, 200}, {621, 263}, {0, 0}},
        {{-1280, 0, 3200, 1024}, {600, 200}, {-1280 + 1300, 412}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CentredPosition(c.desktop, c.frame), c.at);
}
