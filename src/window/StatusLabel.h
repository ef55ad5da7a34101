#pragma once

#include <QWidget>

#include <string>

class QPainter;

namespace tarsel {

// A label for the window's texts: left aligned, CR and CR LF start new lines, tabs are expanded,
// an ampersand underlines the next character and "&&" draws one ampersand. A wrapping label
// breaks its lines at its width (between words, or inside a word too long for a line, such as a
// path) and asks its layout for the height that takes; an empty one keeps the height of one line.
class StatusLabel : public QWidget {
    Q_OBJECT
public:
    explicit StatusLabel(const std::string& text, QWidget* parent = nullptr);

    const std::string& Text() const { return text_; }
    // Setting the text the label already shows does nothing.
    void SetText(const std::string& text);

    // Off by default: the label then takes the width of its longest line.
    void SetWrapping(bool wrapping);
    // The width a wrapping label asks for; 0 leaves the width to the other cells of its column.
    void SetPreferredWidth(int width);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

    // The size the text takes unwrapped in the label's font.
    QSize ExtentOf(const std::string& text) const;
    // The size the label's own text takes in a label `width` wide: its widest line and its
    // height, the lines broken at that width when the label wraps.
    QSize ExtentAt(int width) const;

signals:
    // Emitted after each change of the text (headless runs echo it to standard output).
    void TextChanged(const QString& text);

protected:
    void paintEvent(QPaintEvent*) override;
    void changeEvent(QEvent* event) override;

private:
    // Lays the text out with lines broken at `width` (none when it is 0 or less), draws it when
    // a painter is given, and gives its extent.
    QSize LayOut(const std::string& text, int width, QPainter* painter) const;

    std::string text_;
    bool wrapping_ = false;
    int preferredWidth_ = 0;
};

} // namespace tarsel
