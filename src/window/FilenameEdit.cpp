/*
 * A line edit with a browse button inside its right end, whose file name is read and written
 * through the name rules. Browse builds a request from the current name and from the folder,
 * preset name and filter kept since the last opening, and hands it to the dialog seam. An answer
 * becomes the new text, and its folder and filter are remembered for the next opening.
 */
#include "FilenameEdit.h"

#include "FileDialog.h"
#include "FileNameRules.h"
#include "Pictures.h"
#include "Texts.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <QToolButton>

#include <algorithm>

#include <sys/stat.h>

namespace tarsel {

namespace {

// The same figure is reserved as the text's right margin, so typed text never runs under the
// button.
constexpr int BrowseButtonWidth = 21;

// One default dialog shared by every field; SetFileDialog falls back to it when given null.
ScreenFileDialog screenFileDialog;

// A small flat button whose style marks the keyboard focus with a few faint pixels: a frame in the
// selection colour shows where the keyboard is.
class FramedBrowseButton : public QToolButton {
public:
    using QToolButton::QToolButton;

protected:
    void paintEvent(QPaintEvent* event) override {
        QToolButton::paintEvent(event);
        if (!hasFocus())
            return;
        QPainter painter(this);
        // A 2-pixel pen drawn on a rectangle inset by one pixel keeps the whole frame within the
        // button's edge.
        painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
        painter.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
    }
};

bool IsExistingFolder(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace

FilenameEdit::FilenameEdit(QWidget* parent)
    : QLineEdit(parent), browseButton_(new FramedBrowseButton(this)),
      fileDialog_(&screenFileDialog) {
    setAcceptDrops(false);
    browseButton_->setObjectName("BazaEdBrowse");
    // Reached with Tab like every other button; a click leaves the focus where it was.
    browseButton_->setFocusPolicy(Qt::TabFocus);
    browseButton_->setToolTip(QString::fromUtf8(BrowseTitle));
    browseButton_->setAccessibleName(QString::fromUtf8(BrowseTitle));
    browseButton_->setCursor(Qt::ArrowCursor);
    browseButton_->setIcon(QPixmap::fromImage(OpenFolderPicture()));
    browseButton_->setIconSize(OpenFolderPicture().size());
    connect(browseButton_, &QToolButton::clicked, this, &FilenameEdit::Browse);
    setTextMargins(0, 0, BrowseButtonWidth, 0);
    PlaceBrowseButton();
}

std::string FilenameEdit::FileName() const {
    return FirstItemRule(text().toStdString());
}

void FilenameEdit::SetFileName(const std::string& name) {
    setText(QString::fromStdString(FieldTextForName(name)));
}

void FilenameEdit::SetFileDialog(FileDialog* dialog) {
    fileDialog_ = dialog ? dialog : &screenFileDialog;
}

void FilenameEdit::SetPreferredWidth(int width) {
    preferredWidth_ = width;
    updateGeometry();
}

QSize FilenameEdit::sizeHint() const {
    const QSize own = QLineEdit::sizeHint();
    // Only widens: a preferred width below the edit's own hint, such as the default 0, changes
    // nothing.
    return {std::max(own.width(), preferredWidth_), own.height()};
}

void FilenameEdit::SetLocked(bool locked) {
    setReadOnly(locked);
    browseButton_->setEnabled(!locked);
    // A field that ignores typing must not look like one that takes it: the window's background.
    QPalette look = palette();
    look.setBrush(QPalette::Base, locked ? look.brush(QPalette::Window)
                                         : QApplication::palette(this).brush(QPalette::Base));
    setPalette(look);
}

void FilenameEdit::Browse() {
    if (isReadOnly())
        return; // the name of a file that a run is working on
    // A name that fails the test leaves the last opening's folder and preset as they were. The
    // folder is taken only if it exists. The preset is the whole path, or empty when its file part
    // fails the test: "/db/" gives folder "/db/" and no preset.
    const std::string work = FileName();
    if (PassesNameTest(work)) {
        const std::string folder = FolderPart(work);
        if (!folder.empty() && IsExistingFolder(folder))
            dialogFolder_ = folder;
        const std::string file = FilePart(work);
        dialogPresetName_ = PassesNameTest(file) ? work : std::string();
    }
    FileDialogRequest request{BrowseTitle,   ToolkitFilters(BrowseFilter),
                              dialogFilter_, BrowseDefaultExtension,
                              dialogFolder_, dialogPresetName_};
    const auto answer = fileDialog_->Open(window(), request);
    // The focus returns to the field after the modal dialog, whether the user picked a file or
    // cancelled.
    if (isEnabled())
        setFocus(Qt::OtherFocusReason);
    if (!answer)
        return;
    // Quoted like SetFileName's text, but without the name test, so a path the dialog returns is
    // never refused.
    setText(QString::fromStdString(QuotedWhenBlank(answer->path)));
    dialogFolder_ = FolderPart(answer->path);
    dialogPresetName_ = answer->path;
    // A negative filter index from the dialog keeps the last one chosen.
    if (answer->selectedFilter >= 0)
        dialogFilter_ = answer->selectedFilter;
}

void FilenameEdit::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Down && event->modifiers() == Qt::AltModifier) {
        Browse();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void FilenameEdit::resizeEvent(QResizeEvent* event) {
    QLineEdit::resizeEvent(event);
    PlaceBrowseButton();
}

void FilenameEdit::PlaceBrowseButton() {
    // Inside the frame, at the right end, filling the inner height.
    const int frame = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, this);
    browseButton_->setGeometry(width() - frame - BrowseButtonWidth, frame, BrowseButtonWidth,
                               height() - 2 * frame);
}

} // namespace tarsel
