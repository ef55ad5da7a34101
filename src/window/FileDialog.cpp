#include "FileDialog.h"

#include <QFileDialog>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>
#include <QStringList>

#include <algorithm>

namespace tarsel {

QSize WideEnoughForColumns(const QWidget& dialog) {
    // The list's four columns (name, size, kind, date) with a long file name, beside the
    // folder list.
    const QFontMetrics metrics(dialog.font());
    QSize wanted(metrics.horizontalAdvance(QString(110, 'x')), 32 * metrics.lineSpacing());
    if (const QScreen* screen = dialog.screen())
        wanted = wanted.boundedTo(screen->availableGeometry().size() * 9 / 10);
    return wanted.expandedTo(dialog.sizeHint());
}

std::optional<FileDialogAnswer> ScreenFileDialog::Open(QWidget* parent,
                                                       const FileDialogRequest& request) {
    QFileDialog dialog(parent, QString::fromStdString(request.title));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::AnyFile); // the picked file need not exist
    QStringList filters;
    for (const auto& f : request.filters)
        filters << QString::fromStdString(f);
    dialog.setNameFilters(filters);
    if (request.selectedFilter >= 0 && request.selectedFilter < filters.size())
        dialog.selectNameFilter(filters[request.selectedFilter]);
    dialog.setDefaultSuffix(QString::fromStdString(request.defaultExtension));
    if (!request.folder.empty())
        dialog.setDirectory(QString::fromStdString(request.folder));
    if (!request.presetName.empty())
        dialog.selectFile(QString::fromStdString(request.presetName));
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.resize(WideEnoughForColumns(dialog));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return FileDialogAnswer{dialog.selectedFiles().first().toStdString(),
                            static_cast<int>(filters.indexOf(dialog.selectedNameFilter()))};
}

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
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
        std::string pattern = parts[i + 1] == "*.*" ? "*" : parts[i + 1];
        std::replace(pattern.begin(), pattern.end(), ';', ' ');
        filters.push_back(parts[i] + " (" + pattern + ")");
    }
    return filters;
}

} // namespace tarsel
