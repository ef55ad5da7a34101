#pragma once

#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace tarsel {

// What the browse button hands to the open-file dialog.
struct FileDialogRequest {
    std::string title;
    std::vector<std::string> filters; // toolkit form: "Bazy Firebird (*.fb)"
    int selectedFilter = 0;           // index into filters
    std::string defaultExtension;
    std::string folder;     // empty: the dialog chooses
    std::string presetName; // empty: none
};

struct FileDialogAnswer {
    std::string path;
    int selectedFilter = 0;
};

// The open-file dialog behind a seam so that tests can answer it.
class FileDialog {
public:
    virtual ~FileDialog() = default;
    // Modal; nothing when the user cancelled.
    virtual std::optional<FileDialogAnswer> Open(QWidget* parent,
                                                 const FileDialogRequest& request) = 0;
};

class ScreenFileDialog : public FileDialog {
public:
    std::optional<FileDialogAnswer> Open(QWidget* parent,
                                         const FileDialogRequest& request) override;
};

// The file that a name typed into the dialog opens, so that the field names the file the user saw:
// the name as typed when a file of that name exists or the name has an extension of its own;
// else the name with the default extension when such a file exists, its case ignored ("frag" with
// ".GDB" finds frag.gdb); else the one file that the name completes to with an extension, as the
// dialog's completion offers it (frag.fdb); else the name as typed, which then names no file.
// `folderFiles` are the names of the files in the typed name's folder.
std::string TypedFileToOpen(const std::string& typed, const std::string& defaultExtension,
                            const std::vector<std::string>& folderFiles);

// Turns the stored "description|pattern|..." filter into the toolkit's entries. "*.*" matches
// every file on Windows; here that is "*", since many files have no dot at all. Patterns that
// share an entry ("*.fdb;*.fb") are separated by blanks, as the toolkit wants them.
std::vector<std::string> ToolkitFilters(const std::string& stored);

} // namespace tarsel
