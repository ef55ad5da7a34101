#include "MessageBoxes.h"

#include <QMessageBox>
#include <QString>

#include <cstdio>

namespace tarsel {

namespace {
ScreenMessageBoxes screenBoxes;
MessageBoxes* installedBoxes = &screenBoxes;
} // namespace

void ScreenMessageBoxes::Show(QWidget* owner, Kind kind, const std::string& caption,
                              const std::string& text) {
    QMessageBox box(kind == Kind::Error ? QMessageBox::Critical : QMessageBox::NoIcon,
                    QString::fromStdString(caption), QString::fromStdString(WithLineFeeds(text)),
                    QMessageBox::Ok, owner);
    box.setTextFormat(Qt::PlainText);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

void StandardErrorMessageBoxes::Show(QWidget*, Kind, const std::string& caption,
                                     const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), WithLineFeeds(text).c_str());
    std::fflush(stderr);
}

MessageBoxes& Boxes() {
    return *installedBoxes;
}

void InstallBoxes(MessageBoxes* boxes) {
    installedBoxes = boxes ? boxes : &screenBoxes;
}

std::string WithLineFeeds(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            result += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            result += text[i];
        }
    }
    return result;
}

} // namespace tarsel
