/*
 * Implements the message-box seam: screen boxes built by one shared helper, a standard-error
 * variant for runs without a display, a swappable global instance, and the line-break conversion
 * every text passes through. Open tags its non-blocking boxes by object name so that BoxOpenOn can
 * later find them among the owner's direct children.
 */
#include "MessageBoxes.h"

#include <QMessageBox>
#include <QString>

#include <cstdio>
#include <memory>

namespace tarsel {

namespace {
// The fallback that InstallBoxes restores when given null, so Boxes always has something to
// return.
ScreenMessageBoxes screenBoxes;
MessageBoxes* installedBoxes = &screenBoxes;
} // namespace

namespace {

// Set only by Open and searched by BoxOpenOn; boxes from Show never carry it and are not counted.
constexpr const char* OpenBoxName = "tarselOpenBox";

QMessageBox* MakeBox(QWidget* owner, MessageBoxes::Kind kind, const std::string& caption,
                     const std::string& text) {
    auto* box = new QMessageBox(
        kind == MessageBoxes::Kind::Error ? QMessageBox::Critical : QMessageBox::NoIcon,
        QString::fromStdString(caption), QString::fromStdString(WithLineFeeds(text)),
        QMessageBox::Ok, owner);
    // Plain text, so a "<" in a message is shown as written instead of being read as rich text.
    box->setTextFormat(Qt::PlainText);
    box->setWindowModality(Qt::ApplicationModal);
    return box;
}

} // namespace

void ScreenMessageBoxes::Show(QWidget* owner, Kind kind, const std::string& caption,
                              const std::string& text) {
    std::unique_ptr<QMessageBox> box(MakeBox(owner, kind, caption, text));
    box->exec();
}

void ScreenMessageBoxes::Open(QWidget* owner, Kind kind, const std::string& caption,
                              const std::string& text) {
    // No loop of its own: the event that opened it returns, and whatever waits beneath goes on.
    QMessageBox* box = MakeBox(owner, kind, caption, text);
    box->setObjectName(OpenBoxName);
    // The box deletes itself once closed, since no pointer to it is kept after this call returns.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
}

bool ScreenMessageBoxes::Ask(QWidget* owner, const std::string& caption, const std::string& text) {
    QMessageBox box(QMessageBox::Question, QString::fromStdString(caption),
                    QString::fromStdString(WithLineFeeds(text)), QMessageBox::Yes | QMessageBox::No,
                    owner);
    box.setTextFormat(Qt::PlainText);
    box.setWindowModality(Qt::ApplicationModal);
    // With No as the default, pressing Enter alone never confirms.
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

bool BoxOpenOn(const QWidget* owner) {
    // Only visible boxes count, so one that has been closed but not yet deleted is skipped.
    for (const QMessageBox* box :
         owner->findChildren<QMessageBox*>(OpenBoxName, Qt::FindDirectChildrenOnly))
        if (box->isVisible())
            return true;
    return false;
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
    // Example: "a\r\nb\rc" becomes "a\nb\nc"; a lone "\n" is copied unchanged.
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
