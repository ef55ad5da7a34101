/*
 * Centres a frame on the desktop rectangle; a frame larger than the desktop is placed at its
 * top-left corner.
 */
#include "Placement.h"

#include <algorithm>

namespace tarsel {

namespace {
// Example: 1920 − 641 = 1279 gives 639; −100 gives 0.
int HalfRoundedDownNotNegative(int value) {
    return std::max(0, value) / 2;
}
} // namespace

QPoint CentredPosition(const QRect& desktop, const QSize& frame) {
    return {desktop.left() + HalfRoundedDownNotNegative(desktop.width() - frame.width()),
            desktop.top() + HalfRoundedDownNotNegative(desktop.height() - frame.height())};
}

} // namespace tarsel
