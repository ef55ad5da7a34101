/*
 * Turns engine and system error messages into one plain Polish sentence placed above them, and
 * builds the run's failure texts for short space, a failed copy back, a refused login and embedded
 * engines that do not load. Causes are recognised only by substring search in the message.
 * PlainCause tries its checks in a fixed order and returns the first that matches, and
 * WithPlainCause puts that sentence on its own line above the message. The space checks read the
 * file system through statvfs and the database's size through stat. Lines inside every text are
 * separated by '\r'.
 */
#include "PlainErrors.h"

#include "safety/FileFunctions.h"
#include "safety/Names.h"
#include "services/LoginFile.h"
#include "services/StoredSettings.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace tarsel {

namespace {

// Case-sensitive search for each part anywhere in the text. An empty list gives false, and an
// empty part would match any text.
bool HasAny(const std::string& text, std::initializer_list<std::string_view> parts) {
    for (std::string_view part : parts)
        if (text.find(part) != std::string::npos)
            return true;
    return false;
}

// The figure without the leading blank the size picture gives to small figures.
std::string KilobytesText(std::int64_t bytes) {
    std::string figure = SizeFigureText(bytes);
    // Only one leading blank is dropped.
    if (!figure.empty() && figure.front() == ' ')
        figure.erase(0, 1);
    return figure + " KB";
}

bool IsFullDisk(int error) {
    // An exhausted quota leaves the user no room just as a full disk does, so both count.
    return error == ENOSPC || error == EDQUOT;
}

} // namespace

// The strerror text is matched as the C library words it in this process, so an engine message
// worded differently would not match.
bool IsOpenElsewhere(const std::string& message) {
    // Every engine holds a lock on the databases it has open; ours is refused while one does,
    // and an engine that meets another engine's lock says so in its own words.
    return HasAny(message, {std::strerror(EWOULDBLOCK),
                            "Database already opened with engine instance, incompatible with "
                            "current"});
}

std::optional<std::string> NestingTooDeepCause(const std::string& message) {
    // "dependency depth greater than 16 for view V16": the restore's limit and the first view
    // beyond it.
    constexpr std::string_view depth = "dependency depth greater than ";
    constexpr std::string_view forView = " for view ";
    // Ends both nesting sentences: it starts with a blank and puts RunTexts::DataUnchanged on a
    // line of its own.
    const std::string alsoGbak =
        " Narzędzia samego Firebirda (gbak -b, a potem gbak -c) też jej nie przeniosą.\r" +
        std::string(RunTexts::DataUnchanged);
    // Traced on "dependency depth greater than 16 for view V16\r...": limitAt points at "16",
    // limitEnd at the blank after it, and viewAt equals limitEnd. The limit is therefore "16", and
    // the view is "V16" up to the line's end.
    if (const std::size_t at = message.find(depth); at != std::string::npos) {
        const std::size_t limitAt = at + depth.size();
        const std::size_t limitEnd = message.find_first_not_of("0123456789", limitAt);
        const std::size_t viewAt = message.find(forView, limitAt);
        // At least one digit must stand there, immediately followed by " for view ". Any other
        // shape falls through to the general check below.
        if (limitEnd != limitAt && viewAt == limitEnd) {
            const std::size_t nameAt = viewAt + forView.size();
            // When no line break follows the name, find_first_of gives npos and substr takes the
            // rest of the message.
            const std::string view =
                message.substr(nameAt, message.find_first_of("\r\n", nameAt) - nameAt);
            return "Widoki tej bazy danych są zbudowane jeden na drugim głębiej, niż "
                   "odtwarzanie z kopii potrafi odbudować: Firebird przyjął je, ale odtwarza "
                   "najwyżej " +
                   message.substr(limitAt, limitEnd - limitAt) +
                   " poziomów takiego zagnieżdżenia, a widok " + view + " leży głębiej." + alsoGbak;
        }
    }
    // This engine message names neither the limit nor the object, so the sentence stays general.
    if (message.find("request depth exceeded") != std::string::npos)
        return "Obiekty tej bazy danych (widoki, procedury) odwołują się jeden do drugiego "
               "głębiej, niż odtwarzanie z kopii potrafi odbudować, choć Firebird przyjął je "
               "jeden po drugim." +
               alsoGbak;
    return std::nullopt;
}

std::optional<std::string> PlainCause(const std::string& message,
                                      const std::string& temporaryFolder) {
    // The order decides which sentence wins when a message shows several signs: nesting first,
    // full disk last.
    if (auto nesting = NestingTooDeepCause(message))
        return nesting;
    if (IsOpenElsewhere(message))
        return std::string(PlainTexts::OpenElsewhere);
    if (HasAny(message, {"but page appears encrypted"}))
        return std::string(PlainTexts::DamagedPages);
    // Any one of these signs counts as a file that is not a database or is damaged.
    if (HasAny(message, {"is not a valid database", "File size is less than expected",
                         "database file appears corrupt", "wrong page type", "consistency check",
                         "checksum error"}))
        return std::string(PlainTexts::NotADatabase);
    // A full disk is always attributed to the temporary folder given by the caller.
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
    // A failed statvfs gives false. A file system that reports zero inodes in total is not taken
    // as out of inodes.
    return ::statvfs(folder.c_str(), &info) == 0 &&
           (info.f_bavail == 0 || (info.f_files != 0 && info.f_favail == 0));
}

std::string WithPlainCause(const std::string& message, const std::string& temporaryFolder) {
    const std::optional<std::string> cause = PlainCause(message, temporaryFolder);
    // Without a recognised cause the message comes back unchanged.
    return cause ? *cause + "\r" + message : message;
}

std::string CopyBackFailureText(int error, const std::string& database) {
    const std::string usual(RunTexts::CopyBackFailed);
    // errno 0 means no reason is known, so only the usual text is given.
    if (error == 0)
        return usual;
    if (!IsFullDisk(error))
        return usual + " " + std::strerror(error);
    // Only a full disk (ENOSPC or EDQUOT) names the database's folder. Any other errno just
    // follows the usual text.
    return "Zabrakło miejsca na nowy plik obok bazy danych, w folderze " +
           FolderOf(FullPath(database)) + ",\rbaza danych nie została zmieniona.\r" + usual + " " +
           std::strerror(error);
}

std::optional<std::string> TemporarySpaceShortage(const std::string& temporaryFolder,
                                                  std::int64_t freeBytes,
                                                  std::int64_t databaseBytes, bool besideDatabase) {
    // Equal sizes count as enough room: with 1000 bytes free and a 1000-byte database this gives
    // nullopt, while 999 bytes free gives the text.
    if (freeBytes >= databaseBytes)
        return std::nullopt;
    return std::string(besideDatabase ? "Za mało miejsca obok bazy danych, w folderze "
                                      : "Za mało miejsca w folderze tymczasowym ") +
           temporaryFolder + ":\rwolne " + KilobytesText(freeBytes) + ", a baza danych zajmuje " +
           KilobytesText(databaseBytes) + ".\r" + std::string(RunTexts::DataUnchanged);
}

std::optional<std::string> TemporarySpaceShortage(
    const std::string& temporaryFolder, const std::string& database,
    const std::function<std::optional<std::int64_t>(const std::string&)>& freeSpace,
    bool besideDatabase) {
    struct stat info {};
    // With no function given, or no answer from it, nothing is reported, as also happens when the
    // database cannot be stat'ed.
    const auto freeBytes = freeSpace ? freeSpace(temporaryFolder) : std::nullopt;
    if (!freeBytes || ::stat(database.c_str(), &info) != 0)
        return std::nullopt;
    return TemporarySpaceShortage(temporaryFolder, *freeBytes,
                                  static_cast<std::int64_t>(info.st_size), besideDatabase);
}

std::string LoginRefusedText(const std::string& user, LoginSource source,
                             const std::string& loginFile, const std::string& engineText) {
    // An empty loginFile falls back to Debian's file for the texts.
    const std::string file = loginFile.empty() ? DebianLoginFile() : loginFile;
    std::string text = "Serwer Firebird nie przyjął logowania jako " + user;
    // Each source adds its own reason and advice ending in a comma, which the shared ending after
    // the switch completes.
    switch (source) {
    case LoginSource::Environment:
        text += " z hasłem z ISC_PASSWORD.\rPodaj w ISC_USER i ISC_PASSWORD konto i hasło, które "
                "zna serwer,";
        break;
    case LoginSource::LoginFile:
        text +=
            " z hasłem z pliku " + file +
            ", którego serwer nie zna.\rUstaw hasło SYSDBA ponownie (dpkg-reconfigure firebird" +
            FirebirdSeries() + "-server zapisuje je też w tym pliku) albo podaj konto w " +
            "ISC_USER i ISC_PASSWORD,";
        break;
    case LoginSource::Stored:
        text +=
            " z hasłem wbudowanym w program: nie podano ISC_PASSWORD, a z pliku " + file +
            " nie można było go wziąć (nie ma go, ten użytkownik nie może go czytać albo " +
            "ISC_USER wskazuje inne konto).\rPodaj konto w ISC_USER i ISC_PASSWORD albo " +
            "uruchom program jako root, który czyta hasło SYSDBA z tego pliku (usługa tarsel@ " +
            "dostaje je od systemd),";
        break;
    }
    return text + " i uruchom defragmentację ponownie. Nic nie zostało zmienione.\r" + engineText;
}

std::string EngineNotLoadedText(const std::vector<std::string>& engines, bool loginRefused,
                                const std::string& engineText) {
    std::string names;
    for (const std::string& engine : engines)
        names += (names.empty() ? "" : ", ") + engine;
    return "Biblioteka klienta Firebird nie może załadować silnika wbudowanego (" + names +
           " wśród Providers w firebird.conf), więc " +
           (loginRefused ? "przekazała bazę danych serwerowi na tym komputerze, który nie przyjął "
                           "logowania."
                         : "szukała serwera na tym komputerze, a żaden nie odpowiedział.") +
           "\rZainstaluj silnik (pakiet firebird" + FirebirdSeries() +
           "-server-core) albo, jeśli bazę ma obsługiwać serwer, ustaw Providers = Loopback i "
           "podaj konto w ISC_USER i ISC_PASSWORD. Nic nie zostało zmienione.\r" +
           engineText;
}

std::optional<std::int64_t> FreeBytesIn(const std::string& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0)
        return std::nullopt;
    // Free blocks for an unprivileged user times the fragment size: 1000 blocks of 4096 bytes give
    // 4 096 000.
    return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

} // namespace tarsel
