#include "PlainErrors.h"

#include "safety/FileFunctions.h"
#include "safety/Names.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace tarsel {

namespace {

bool HasAny(const std::string& text, std::initializer_list<std::string_view> parts) {
    for (std::string_view part : parts)
        if (text.find(part) != std::string::npos)
            return true;
    return false;
}

// The figure without the leading blank the size picture gives to small figures.
std::string KilobytesText(std::int64_t bytes) {
    std::string figure = SizeFigureText(bytes);
    if (!figure.empty() && figure.front() == ' ')
        figure.erase(0, 1);
    return figure + " KB";
}

bool IsFullDisk(int error) {
    return error == ENOSPC || error == EDQUOT;
}

} // namespace

bool IsOpenElsewhere(const std::string& message) {
    // Every engine holds a lock on the databases it has open; ours is refused while one does,
    // and an engine that meets another engine's lock says so in its own words.
    return HasAny(message, {std::strerror(EWOULDBLOCK),
                            "Database already opened with engine instance, incompatible with "
                            "current"});
}

std::optional<std::string> PlainCause(const std::string& message,
                                      const std::string& temporaryFolder) {
    if (IsOpenElsewhere(message))
        return std::string(PlainTexts::OpenElsewhere);
    if (HasAny(message, {"is not a valid database", "File size is less than expected",
                         "database file appears corrupt", "wrong page type", "consistency check",
                         "checksum error"}))
        return std::string(PlainTexts::NotADatabase);
    if (IsFullDiskMessage(message))
        return FullTemporaryFolderText(temporaryFolder);
    return std::nullopt;
}

std::string FullTemporaryFolderText(const std::string& temporaryFolder) {
    return "Zabrakło miejsca na dysku w folderze tymczasowym " + temporaryFolder +
           ";\rbaza danych nie została zmieniona.";
}

bool IsFullDiskMessage(const std::string& message) {
    return HasAny(message, {std::strerror(ENOSPC), std::strerror(EDQUOT)});
}

bool NoRoomLeftIn(const std::string& folder) {
    struct statvfs info {};
    return ::statvfs(folder.c_str(), &info) == 0 &&
           (info.f_bavail == 0 || (info.f_files != 0 && info.f_favail == 0));
}

std::string WithPlainCause(const std::string& message, const std::string& temporaryFolder) {
    const std::optional<std::string> cause = PlainCause(message, temporaryFolder);
    return cause ? *cause + "\r" + message : message;
}

std::string CopyBackFailureText(int error, const std::string& database) {
    const std::string usual(RunTexts::CopyBackFailed);
    if (error == 0)
        return usual;
    if (!IsFullDisk(error))
        return usual + " " + std::strerror(error);
    return "Zabrakło miejsca na nowy plik obok bazy danych, w folderze " +
           FolderOf(FullPath(database)) + ",\rbaza danych nie została zmieniona.\r" + usual + " " +
           std::strerror(error);
}

std::optional<std::string> TemporarySpaceShortage(const std::string& temporaryFolder,
                                                  std::int64_t freeBytes,
                                                  std::int64_t databaseBytes) {
    if (freeBytes >= databaseBytes)
        return std::nullopt;
    return "Za mało miejsca w folderze tymczasowym " + temporaryFolder + ":\rwolne " +
           KilobytesText(freeBytes) + ", a baza danych zajmuje " + KilobytesText(databaseBytes) +
           ".\rNic nie zostało zmienione.";
}

std::optional<std::string> TemporarySpaceShortage(
    const std::string& temporaryFolder, const std::string& database,
    const std::function<std::optional<std::int64_t>(const std::string&)>& freeSpace) {
    struct stat info {};
    const auto freeBytes = freeSpace ? freeSpace(temporaryFolder) : std::nullopt;
    if (!freeBytes || ::stat(database.c_str(), &info) != 0)
        return std::nullopt;
    return TemporarySpaceShortage(temporaryFolder, *freeBytes,
                                  static_cast<std::int64_t>(info.st_size));
}

std::optional<std::int64_t> FreeBytesIn(const std::string& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0)
        return std::nullopt;
    return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

} // namespace tarsel
