#pragma once

#include <QWidget>

#include <string>

namespace tarsel {

// A label that behaves the way the window's labels always have: left aligned, never wrapped,
// sized to its text after every change with its top left corner kept; CR and CR LF start new
// lines; an ampersand underlines the next character and "&&" draws one ampersand. A line longer
// than the room to the window's right edge is simply cut off there.
class StatusLabel : public QWidget {
    Q_OBJECT
public:
    explicit StatusLabel(const std::string& text, QWidget* parent = nullptr);

    const std::string& Text() const { return text_; }
    // Setting the text the label already shows does nothing.
    void SetText(const std::string& text);

    QSize sizeHint() const override;
    // The size the label would take for this text in its font.
    QSize ExtentOf(const std::string& text) const;

signals:
    // Emitted after each change of the text (headless runs echo it to standard output).
    void TextChanged(const QString& text);

protected:
    void paintEvent(QPaintEvent*) override;
    void changeEvent(QEvent* event) override;

private:
    QString DisplayText() const;
    void FitToText();

    std::string text_;
};

} // namespace tarsel
