#pragma once

#include <QLineEdit>

#include <string>

class QToolButton;

namespace tarsel {

class FileDialog;

// A one-line edit with a browse button inside its right end. Its FileName is a view of the text:
// reading applies the first-item rule, writing applies the name test and quotes a name with
// blanks. Every change of the text emits textChanged, also a write made before the window shows.
class FilenameEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit FilenameEdit(QWidget* parent = nullptr);

    std::string FileName() const;
    // Raises EComboEditError "Invalid file name - <name>"; the text is then left alone.
    void SetFileName(const std::string& name);

    // The dialog behind the browse button; the screen dialog unless a test sets another.
    void SetFileDialog(FileDialog* dialog);
    // While a run works on the file the field names, the name cannot be changed (typing or
    // browsing); it can still be selected and copied.
    void SetLocked(bool locked);
    // What a click on the browse button or Alt+Down does; nothing while the field is locked.
    void Browse();

    QToolButton* BrowseButton() const { return browseButton_; }
    // The width the field asks of its layout.
    void SetPreferredWidth(int width);
    QSize sizeHint() const override;
    // The dialog's state between two openings.
    const std::string& DialogFolder() const { return dialogFolder_; }
    const std::string& DialogPresetName() const { return dialogPresetName_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void PlaceBrowseButton();

    QToolButton* browseButton_;
    FileDialog* fileDialog_;
    std::string dialogFolder_;
    std::string dialogPresetName_;
    int dialogFilter_ = 0;
    int preferredWidth_ = 0;
};

} // namespace tarsel
