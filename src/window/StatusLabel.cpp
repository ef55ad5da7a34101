/*
 * Draws label text itself with QTextLayout, so a single routine, LayOut, both measures the text
 * and paints it. Text first passes through Paragraphs, which splits it into lines, turns
 * ampersands into underline ranges and keeps size figures together. The size hints, heightForWidth
 * and painting then call LayOut with either the label's width or no wrapping. Changes of text or
 * font refresh the geometry, and the label resizes itself when no parent layout will do it.
 */
#include "StatusLabel.h"

#include "MessageBoxes.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QTextLayout>

#include <cmath>

namespace tarsel {

namespace {

// Room for any line of a label that does not wrap.
constexpr int UnwrappedLineWidth = 1'000'000;

// One line of the text with its ampersands resolved: the characters they mark are underlined.
struct Paragraph {
    QString text;
    QList<QTextLayout::FormatRange> underlined;
};

QList<Paragraph> Paragraphs(const std::string& text) {
    QList<Paragraph> paragraphs;
    for (const QString& line : QString::fromStdString(WithLineFeeds(text)).split('\n')) {
        Paragraph paragraph;
        for (qsizetype i = 0; i < line.size(); ++i) {
            // Example: "&Plik" gives "Plik" with P underlined; "a&&b" gives "a&b" with no
            // underline.
            if (line[i] == '&' && i + 1 < line.size()) {
                ++i;
                if (line[i] != '&') {
                    QTextLayout::FormatRange range;
                    // The range points at the position where the marked character is about to be
                    // appended.
                    range.start = static_cast<int>(paragraph.text.size());
                    range.length = 1;
                    range.format.setFontUnderline(true);
                    paragraph.underlined.append(range);
                }
            } else if (line[i] == '&') {
                continue; // a last ampersand marks nothing
            }
            // A size figure's digit groups and its unit stay on one line.
            const bool inFigure = line[i] == ' ' && i > 0 && i + 1 < line.size() &&
                                  line[i - 1].isDigit() &&
                                  (line[i + 1].isDigit() || line.mid(i + 1, 2) == "KB");
            paragraph.text += inFigure ? QChar(QChar::Nbsp) : line[i];
        }
        paragraphs.append(paragraph);
    }
    return paragraphs;
}

} // namespace

StatusLabel::StatusLabel(const std::string& text, QWidget* parent) : QWidget(parent), text_(text) {
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);
    resize(sizeHint());
}

void StatusLabel::SetText(const std::string& text) {
    if (text == text_)
        return;
    text_ = text;
    // Without a layout nothing else sizes the label, so it resizes itself; with one,
    // updateGeometry lets the layout do the sizing.
    if (!parentWidget() || !parentWidget()->layout())
        resize(sizeHint());
    updateGeometry();
    update();
    emit TextChanged(QString::fromStdString(text_));
}

void StatusLabel::SetWrapping(bool wrapping) {
    wrapping_ = wrapping;
    QSizePolicy policy(wrapping ? QSizePolicy::Preferred : QSizePolicy::Minimum,
                       QSizePolicy::Minimum);
    policy.setHeightForWidth(wrapping);
    setSizePolicy(policy);
    updateGeometry();
}

void StatusLabel::SetPreferredWidth(int width) {
    preferredWidth_ = width;
    updateGeometry();
}

QSize StatusLabel::LayOut(const std::string& text, int width, QPainter* painter) const {
    const QFontMetrics metrics(font());
    QTextOption option(Qt::AlignLeft);
    option.setWrapMode(width > 0 ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
    qreal widest = 0;
    int lines = 0;
    for (const Paragraph& paragraph : Paragraphs(text)) {
        // The cast lets a const method pass this widget as the layout's paint device for font
        // metrics.
        QTextLayout layout(paragraph.text, font(), const_cast<StatusLabel*>(this));
        layout.setTextOption(option);
        layout.setFormats(paragraph.underlined);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width > 0 ? width : UnwrappedLineWidth);
            // Lines are positioned by a count that runs across paragraphs, so each paragraph
            // starts below the one before, and drawing at (0, 0) puts every line in its place.
            line.setPosition(QPointF(0, lines * metrics.lineSpacing()));
            widest = std::max(widest, line.naturalTextWidth());
            ++lines;
        }
        layout.endLayout();
        if (painter)
            layout.draw(painter, QPointF(0, 0));
    }
    // Height is one full line height plus one line spacing for each further line, and it is never
    // less than one line. Example: three lines with spacing 16 and height 14 give 2 × 16 + 14 =
    // 46.
    return {static_cast<int>(std::ceil(widest)),
            (std::max(lines, 1) - 1) * metrics.lineSpacing() + metrics.height()};
}

QSize StatusLabel::ExtentOf(const std::string& text) const {
    return LayOut(text, 0, nullptr);
}

QSize StatusLabel::ExtentAt(int width) const {
    return LayOut(text_, wrapping_ ? width : 0, nullptr);
}

QSize StatusLabel::sizeHint() const {
    if (!wrapping_)
        return ExtentOf(text_);
    return {preferredWidth_, heightForWidth(preferredWidth_)};
}

QSize StatusLabel::minimumSizeHint() const {
    if (!wrapping_)
        return ExtentOf(text_);
    // A wrapping label may shrink to zero width but keeps the height of one line.
    return {0, QFontMetrics(font()).height()};
}

bool StatusLabel::hasHeightForWidth() const {
    return wrapping_;
}

int StatusLabel::heightForWidth(int width) const {
    // A label that does not wrap gives its unwrapped height, whatever width it is asked about.
    return LayOut(text_, wrapping_ ? width : 0, nullptr).height();
}

void StatusLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    LayOut(text_, wrapping_ ? width() : 0, &painter);
}

void StatusLabel::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange) {
        if (!parentWidget() || !parentWidget()->layout())
            resize(sizeHint());
        updateGeometry();
    }
    QWidget::changeEvent(event);
}

} // namespace tarsel
