// The progress lines without a display: their text, and when one is due into a file or a pipe.

#include "app/RunClockEcho.h"

#include <gtest/gtest.h>

namespace tarsel {
namespace {

// ProgressLine puts the percent, a "%" and two spaces in front of the clock. A time left is added
// after ", ". Without a percent, the line is the clock alone.
TEST(ProgressLines, TheLineHoldsThePercentTheClockAndTheTimeLeftWhenTold) {
    EXPECT_EQ(ProgressLine(42, "Czas: 0:12", "zostało ok. 0:40"),
              "42 %  Czas: 0:12, zostało ok. 0:40");
    EXPECT_EQ(ProgressLine(42, "Czas: 0:12"), "42 %  Czas: 0:12");
    EXPECT_EQ(ProgressLine(std::nullopt, "Czas: 0:12"), "Czas: 0:12");
}

// ProgressLineDue makes a line due when the percent enters a new tenth (12→20 or 12→57, and from
// none only on reaching 10) or reaches 100. It is also due when 30 time units have passed since
// the last line, even with no figure (lastAt 10, now 40). A drop such as 100→3 begins a new phase,
// whose first line comes at 10.
TEST(ProgressLines, IntoAFileALineIsDueAtEachTenthOrAfterAPauseOfItsOwn) {
    const struct {
        const char* what;
        std::optional<int> lastPercent;
        double lastAt;
        std::optional<int> percent;
        double now;
        bool due;
    } cases[] = {
        {"the run's start, no figure", std::nullopt, 0, std::nullopt, 0.3, false},
        {"the first figures, below a tenth", std::nullopt, 0, 9, 2, false},
        {"the first tenth", std::nullopt, 0, 10, 2, true},
        {"within the same tenth", 12, 2, 19, 3, false},
        {"the next tenth", 12, 2, 20, 3, true},
        {"several tenths at once", 12, 2, 57, 3, true},
        {"the end of the phase", 95, 2, 100, 3, true},
        {"a figure that stands, not yet long", 40, 10, 40, 39.9, false},
        {"a figure that stands long", 40, 10, 40, 40, true},
        {"a phase without a figure, long", 40, 10, std::nullopt, 41, true},
        {"a new phase from its start", 100, 10, 3, 11, false},
        {"a new phase's first tenth", 100, 10, 10, 11, true},
        {"a figure after a phase without one", std::nullopt, 10, 10, 11, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProgressLineDue(c.lastPercent, c.lastAt, c.percent, c.now), c.due) << c.what;
}

} // namespace
} // namespace tarsel
