#include "StatusLabel.h"

#include "MessageBoxes.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>

namespace tarsel {

namespace {
constexpr int DrawFlags = Qt::AlignLeft | Qt::AlignTop | Qt::TextShowMnemonic | Qt::TextExpandTabs;
}

StatusLabel::StatusLabel(const std::string& text, QWidget* parent) : QWidget(parent), text_(text) {
    setFocusPolicy(Qt::NoFocus);
    FitToText();
}

void StatusLabel::SetText(const std::string& text) {
    if (text == text_)
        return;
    text_ = text;
    FitToText();
    update();
    emit TextChanged(QString::fromStdString(text_));
}

QString StatusLabel::DisplayText() const {
    return QString::fromStdString(WithLineFeeds(text_));
}

QSize StatusLabel::ExtentOf(const std::string& text) const {
    const QFontMetrics metrics(font());
    if (text.empty())
        return {0, metrics.height()};
    return metrics
        .boundingRect(QRect(0, 0, 0, 0), DrawFlags, QString::fromStdString(WithLineFeeds(text)))
        .size();
}

QSize StatusLabel::sizeHint() const {
    return ExtentOf(text_);
}

void StatusLabel::FitToText() {
    resize(sizeHint());
}

void StatusLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(rect(), DrawFlags, DisplayText());
}

void StatusLabel::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange)
        FitToText();
    QWidget::changeEvent(event);
}

} // namespace tarsel
