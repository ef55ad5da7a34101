#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

namespace tarsel {

// Where a window of outer size `frame` goes on its first showing: centred on the rectangle that
// all monitors span, each halved distance rounded down and never negative.
QPoint CentredPosition(const QRect& desktop, const QSize& frame);

} // namespace tarsel
