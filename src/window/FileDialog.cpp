/*
 * Shows the toolkit's file-open dialog, sized by WidenForColumns. The typed name is resolved by
 * TypedFileToOpen against the files of its folder, and the index of the filter the user chose is
 * returned. ToolkitFilters turns stored "description|pattern" pairs into the toolkit's name
 * filters.
 */
#include "FileDialog.h"

#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLocale>
#include <QScreen>
#include <QScrollBar>
#include <QStringList>
#include <QTreeView>

#include <algorithm>

namespace tarsel {

namespace {

void WidenForColumns(QFileDialog& dialog) {
    // The toolkit's own dialog lists files in four columns (name, size, kind, date) beside the
    // folder list; a platform's native dialog has neither and sizes itself.
    auto* list = dialog.findChild<QTreeView*>("treeView");
    // With no list named "treeView", or with fewer than four columns, the dialog is left at its
    // own size.
    if (!list || list->header()->count() < 4)
        return;
    QHeaderView* header = list->header();
    const QFontMetrics metrics(list->font());
    // This padding is added to the measured columns and, six times over, to the dialog's width.
    const int padding = 3 * metrics.averageCharWidth();
    // A name of some 50 characters, a kind such as "plain text document", and the widest date
    // of the year.
    header->resizeSection(0, metrics.horizontalAdvance(QString(50, 'x')));
    // The widest size the list writes, such as "1023,9 MiB", whole.
    const QString size = QLocale::system().formattedDataSize(
        static_cast<qint64>(1023.9 * 1024 * 1024 * 1024 * 1024));
    // The wider of the header's hint and the sample text is used, so neither the column title nor
    // the value is clipped.
    header->resizeSection(1, std::max(header->sectionSizeHint(1), metrics.horizontalAdvance(size)) +
                                 padding);
    header->resizeSection(2, metrics.horizontalAdvance(QString(24, 'x')));
    const QString date = QLocale::system().toString(QDateTime(QDate(2026, 12, 28), QTime(22, 58)),
                                                    QLocale::ShortFormat);
    header->resizeSection(3, std::max(header->sectionSizeHint(3), metrics.horizontalAdvance(date)) +
                                 padding);
    int others = 0;
    // Without a sidebar, only the list's width counts.
    if (const QWidget* sidebar = dialog.findChild<QWidget*>("sidebar"))
        others = sidebar->sizeHint().width();
    // The list's width is all its columns, plus the vertical scroll bar, plus a frame on each
    // side, plus the padding.
    const int listWidth = header->length() + list->verticalScrollBar()->sizeHint().width() +
                          2 * list->frameWidth() + padding;
    QSize wanted(others + listWidth + 6 * padding, 32 * metrics.lineSpacing());
    if (const QScreen* screen = dialog.screen())
        wanted = wanted.boundedTo(screen->availableGeometry().size() * 0.9);
    // The bound to 90% of the screen comes first, and then the growth to sizeHint, so the dialog's
    // own minimum wins over the screen.
    dialog.resize(wanted.expandedTo(dialog.sizeHint()));
}

} // namespace

std::optional<FileDialogAnswer> ScreenFileDialog::Open(QWidget* parent,
                                                       const FileDialogRequest& request) {
    QFileDialog dialog(parent, QString::fromStdString(request.title));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // AnyFile lets the user accept a name that does not exist yet.
    dialog.setFileMode(QFileDialog::AnyFile); // the picked file need not exist
    QStringList filters;
    for (const auto& f : request.filters)
        filters << QString::fromStdString(f);
    dialog.setNameFilters(filters);
    // A selectedFilter outside the list is ignored, and the toolkit keeps its first filter.
    if (request.selectedFilter >= 0 && request.selectedFilter < filters.size())
        dialog.selectNameFilter(filters[request.selectedFilter]);
    // The toolkit would add the default extension to every typed name without one, also where
    // the completion showed another file; TypedFileToOpen decides instead.
    if (!request.folder.empty())
        dialog.setDirectory(QString::fromStdString(request.folder));
    if (!request.presetName.empty())
        dialog.selectFile(QString::fromStdString(request.presetName));
    dialog.setWindowModality(Qt::ApplicationModal);
    // Widening happens just before exec, so the columns exist and the size applies to the shown
    // dialog.
    WidenForColumns(dialog);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    const QString typed = dialog.selectedFiles().first();
    std::vector<std::string> folderFiles;
    // Hidden files are listed too, so a typed name that matches one of them counts as existing.
    for (const QString& file : QFileInfo(typed).dir().entryList(QDir::Files | QDir::Hidden))
        folderFiles.push_back(file.toStdString());
    return FileDialogAnswer{
        TypedFileToOpen(typed.toStdString(), request.defaultExtension, folderFiles),
        static_cast<int>(filters.indexOf(dialog.selectedNameFilter()))};
}

std::string TypedFileToOpen(const std::string& typed, const std::string& defaultExtension,
                            const std::vector<std::string>& folderFiles) {
    // The folder keeps its trailing slash, so folder plus file rebuilds a path. Without a slash,
    // the folder is empty.
    const std::size_t slash = typed.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : typed.substr(0, slash + 1);
    const std::string name = typed.substr(folder.size());
    const auto exists = [&](const std::string& file) {
        return std::find(folderFiles.begin(), folderFiles.end(), file) != folderFiles.end();
    };
    // A name containing any dot is taken as written, even if that file is missing.
    if (name.empty() || exists(name) || name.find('.') != std::string::npos)
        return typed;
    // For example, with a default extension of ".fbk", typing "data" where "DATA.FBK" exists
    // returns the folder plus "DATA.FBK", in the file's own case.
    const QString withDefault = QString::fromStdString(name + defaultExtension);
    for (const std::string& file : folderFiles)
        if (QString::fromStdString(file).compare(withDefault, Qt::CaseInsensitive) == 0)
            return folder + file;
    std::string completed;
    // This step is case-sensitive. "data" completes to "data.gbk" only when that is the single
    // file named "data." plus a non-empty extension without a further dot; "data.old.gbk" does not
    // count.
    for (const std::string& file : folderFiles) {
        const bool oneExtension = file.size() > name.size() + 1 && file.rfind(name + ".", 0) == 0 &&
                                  file.find('.', name.size() + 1) == std::string::npos;
        if (!oneExtension)
            continue;
        if (!completed.empty())
            return typed; // more than one: none is the one the user meant
        completed = file;
    }
    return completed.empty() ? typed : folder + completed;
}

// The text is split at every "|", keeping empty pieces; text with no bar gives one part.
std::vector<std::string> ToolkitFilters(const std::string& stored) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto bar = stored.find('|', start);
        parts.push_back(stored.substr(start, bar - start));
        if (bar == std::string::npos)
            break;
        start = bar + 1;
    }
    std::vector<std::string> filters;
    // Pieces are taken in pairs of description and pattern, and an unpaired last piece is dropped.
    // For example, "Backups|*.fbk;*.gbk" becomes "Backups (*.fbk *.gbk)", and "*.*" becomes "*".
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
        std::string pattern = parts[i + 1] == "*.*" ? "*" : parts[i + 1];
        std::replace(pattern.begin(), pattern.end(), ';', ' ');
        filters.push_back(parts[i] + " (" + pattern + ")");
    }
    return filters;
}

} // namespace tarsel
