#pragma once

// Pure text rules of the run: names derived from the database path, the time stamp and the size
// figure. No file or clock is touched here, so each rule has a table of cases in its test.

#include <cstdint>
#include <string>
#include <string_view>

namespace tarsel {

// Path separators: POSIX splits at "/" only; the Windows form splits at a backslash or a colon
// (and never at "/"). Both are kept so that the rules stay one function tested with both tables.
inline constexpr std::string_view PosixSeparators = "/";
inline constexpr std::string_view WindowsSeparators = "\\:";

// What follows the last separator, or the whole path when it has none.
std::string FileNamePart(std::string_view path, std::string_view separators = PosixSeparators);

// The safety copy's name: when the last dot comes after the last separator, everything from that
// dot on becomes ".bak"; otherwise ".bak" is appended, so a dot in a folder name never counts.
std::string SafetyCopyName(std::string_view path, std::string_view separators = PosixSeparators);

// Local time of day, as the run reads it from its clock.
struct TimeOfDay {
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// "HH-M-SS": two-digit hour, minutes without a leading zero, two-digit seconds (09:05:07 gives
// 09-5-07). Independent of the locale.
std::string TimeStamp(const TimeOfDay& time);

// The size in KiB rounded half up, written with the picture "### ##0": the last three digits
// after one space, every further digit in front of it without grouping (5 GiB: "5242 880").
std::string SizeFigureText(std::int64_t sizeBytes);

// The temporary file's name: folder (ending in a separator), the database's file-name part, " ",
// the stamp and the extension, joined with nothing between them.
std::string TemporaryName(std::string_view folder, std::string_view databasePath,
                          std::string_view stamp, std::string_view extension);

// The engine keeps a database's path in 255 bytes (its monitoring tables refuse a longer one),
// so every path the run hands it must fit: the database's full path and both temporary names,
// which lie in a run folder "tarsel-XXXXXX/" inside the temporary folder (or `runFolder` there).
inline constexpr std::size_t EnginePathLimit = 255;
bool PathsFitTheEngine(std::string_view databaseFullPath, std::string_view temporaryFolder,
                       std::string_view runFolder = "tarsel-XXXXXX/");

// The client library reads a ":" anywhere in a database or backup path as "host:path" and sends
// the job to that host; no form of a local path escapes it. True when neither the database's full
// path nor the temporary folder (which, with the file-name part, makes the temporary names) has
// one.
bool PathsReachTheEngine(std::string_view databaseFullPath, std::string_view temporaryFolder);

// The field's name with every double quote removed; nothing else changes.
std::string WithoutQuotes(std::string_view name);

// The file the user named in the field. Quotes usually only wrap a name and are removed, but on
// this system a double quote can be part of a real name: a name that exists as it stands is taken
// as it stands, so that removing its quotes can never pick another file.
std::string NamedFile(std::string_view fieldText, bool (*exists)(const std::string&));

// The progress and failure texts a run writes into the window's labels.
namespace RunTexts {
inline constexpr std::string_view NoFile = "Plik nie istnieje";
// After NoFile, once for each file an ended run left moved aside: followed by its path and
// SetAsideByEndedRunEnd.
inline constexpr std::string_view SetAsideByEndedRun =
    "Przerwana defragmentacja zostawiła odłożony plik bazy danych: ";
inline constexpr std::string_view SetAsideByEndedRunEnd =
    " (być może tej bazy); sprawdź go i przenieś z powrotem pod nazwę bazy danych.";
// Followed by the alias, AliasNamesEnd and the file's path: which file a name of databases.conf
// stands for.
inline constexpr std::string_view AliasNames = "Alias ";
inline constexpr std::string_view AliasNamesEnd = " z pliku databases.conf oznacza plik ";
// After a swap's failure text, when the file that held the database's name was moved aside and
// could not go back: followed by its path and SetAsideByThisRunEnd.
inline constexpr std::string_view SetAsideByThisRun =
    "Plik, który był pod nazwą bazy danych, został na czas podmiany odłożony i nie mógł wrócić, "
    "bo tę nazwę zajął w tym czasie inny plik. Leży teraz w \"";
inline constexpr std::string_view SetAsideByThisRunEnd =
    "\"; sprawdź, który z tych plików jest bazą danych, i przenieś go pod jej nazwę.";
// After CopyBackFailed, when the file system could only have replaced the database's name blindly.
inline constexpr std::string_view NoSafeRenameAtSwap =
    "System plików bazy danych nie umie zmienić nazwy pliku bez ryzyka zastąpienia innego pliku "
    "(nie ma zamiany nazw, zmiany nazwy bez zastępowania ani dowiązań twardych); plik bazy danych "
    "nie został zastąpiony.";
inline constexpr std::string_view IsAFolder = "To jest folder, a nie plik bazy danych";
inline constexpr std::string_view NotARegularFile =
    "To nie jest zwykły plik bazy danych, tylko urządzenie, potok lub gniazdo";
// Followed by the limit in seconds and EngineNotAnsweringEnd.
inline constexpr std::string_view EngineNotAnswering = "Silnik Firebird nie odpowiedział w ciągu ";
inline constexpr std::string_view EngineNotAnsweringEnd =
    ". Defragmentacja została przerwana; baza danych nie została zmieniona.";
// Followed by the file's path and the system's reason.
inline constexpr std::string_view CannotReach = "Nie można dotrzeć do pliku ";
inline constexpr std::string_view CopyingTo = "Tworzenie kopii pliku pod nazwą: ";
inline constexpr std::string_view CopyFailed = "Błąd podczas tworzenia kopii";
// After the name of the ".bak" file.
inline constexpr std::string_view BakChangedMeanwhile =
    "prowadzi teraz gdzie indziej niż w chwili tworzenia kopii; poprzednia kopia nie została "
    "zastąpiona.";
inline constexpr std::string_view CopyWouldReplaceDatabase =
    "Kopia pliku miałaby nazwę samego pliku bazy danych (rozszerzenie \".bak\"). Zmień nazwę "
    "pliku bazy danych albo uruchom bez kopii.";
inline constexpr std::string_view SizeBefore = "Rozmiar pliku\rprzed defragmentacją: ";
inline constexpr std::string_view SizeAfter = "\r\npo defragmentacji: ";
inline constexpr std::string_view KB = " KB.";
inline constexpr std::string_view BackingUp = "Pakowanie pliku...";
inline constexpr std::string_view BackupOk = "Pakowanie OK. ";
inline constexpr std::string_view BackupFailed = "Błąd podczas pakowania pliku.";
inline constexpr std::string_view Restoring = "Rozpakowywanie pliku...";
inline constexpr std::string_view RestoreOk = "Rozpakowanie OK. ";
inline constexpr std::string_view RestoreFailed = "Błąd podczas rozpakowywania pliku.";
inline constexpr std::string_view CopyingBack = "Kopiowanie pliku...";
inline constexpr std::string_view Done = "Gotowe.";
inline constexpr std::string_view CopyBackFailed = "Nie powiodło się kopiowanie pliku.";
inline constexpr std::string_view RestoredFileIs = "Przepakowany plik: \"";
inline constexpr std::string_view PathTooLong = "Ścieżka pliku jest za długa (ponad 255 bajtów).";
inline constexpr std::string_view ChangedMeanwhile =
    "Plik bazy danych został zmieniony w trakcie defragmentacji.";
inline constexpr std::string_view ColonInPath =
    "Ścieżka pliku lub folderu tymczasowego zawiera znak \":\", którego Firebird nie przyjmuje.";
// The quotes of a name only enclose it, so a quote inside an existing file's name can't be told
// from them.
inline constexpr std::string_view QuoteInFileName =
    "Nazwa pliku bazy danych zawiera cudzysłów (\"), którego program nie przyjmuje w nazwie pliku: "
    "cudzysłowy tylko ujmują nazwę. Zmień nazwę pliku tak, by go nie zawierała (mv), i uruchom "
    "program ponownie. Nic nie zostało zmienione.";
// The end of a refusal before any engine attached, and of one after an attachment of the
// engine's, which writes its counters into the header whenever it opens a database.
inline constexpr std::string_view NothingChanged = "Nic nie zostało zmienione.";
inline constexpr std::string_view DataUnchanged =
    "Dane bazy nie zostały zmienione; silnik, jak przy każdym połączeniu, zapisał w pliku tylko "
    "swoje liczniki (strony nagłówka i transakcji).";
inline constexpr std::string_view BackupLocked =
    "Baza danych jest zablokowana do kopii fizycznej (nbackup) albo trwa scalanie jej pliku "
    "delta. Defragmentacja jest możliwa po odblokowaniu bazy.";
// The move to Firebird 4's format restores with the engine in this process.
inline constexpr std::string_view MoveThroughServer =
    "Przeniesienie bazy danych do formatu Firebirda 4 działa z silnikiem wbudowanym, a "
    "konfiguracja klienta (Providers w firebird.conf) kieruje pliki baz na serwer. Uruchom "
    "przeniesienie z konfiguracją, w której pliki otwiera silnik Engine13. Nic nie zostało "
    "zmienione.";
inline constexpr std::string_view OtherDiskFormat =
    "Plik bazy danych ma format innej wersji Firebirda, której ten program nie obsługuje.";
// Followed by the owner's name and OwnerCannotStayEnd.
inline constexpr std::string_view OwnerCannotStay = "Nie można zachować właściciela bazy danych (";
inline constexpr std::string_view OwnerCannotStayEnd =
    "): serwer odtworzyłby ją na innym koncie. Uruchom program z kontem właściciela (ISC_USER, "
    "ISC_PASSWORD).";
// Followed by the temporary folder, SharedTemporaryFolderMiddle, the folder on its way that
// others may change (it may be the same) and SharedTemporaryFolderEnd.
inline constexpr std::string_view SharedTemporaryFolder = "Folder tymczasowy ";
inline constexpr std::string_view SharedTemporaryFolderMiddle = " (TMPDIR): folder ";
inline constexpr std::string_view SharedTemporaryFolderEnd =
    " może zmieniać także inny użytkownik (folder należy do innego konta albo mogą w nim zapisywać "
    "inni, a nie ma bitu sticky), który mógłby podmienić pliki defragmentacji i odczytać kopię "
    "bazy. Wskaż w TMPDIR folder, do którego drogę zmieniać może tylko ten użytkownik i root, albo "
    "nadaj temu folderowi bit sticky (chmod +t). Nic nie zostało zmienione.";
// Followed by the temporary folder, SharedTemporaryLinkMiddle, the symbolic link on its way,
// SharedTemporaryLinkOwner, the link's owner and SharedTemporaryLinkEnd.
inline constexpr std::string_view SharedTemporaryLinkMiddle = " (TMPDIR): dowiązanie symboliczne ";
inline constexpr std::string_view SharedTemporaryLinkOwner = " na jego drodze należy do konta ";
inline constexpr std::string_view SharedTemporaryLinkEnd =
    ", które mogłoby je przestawić na swój folder i odczytać kopię bazy. Wskaż w TMPDIR folder, do "
    "którego drogę (z dowiązaniami) zmieniać może tylko ten użytkownik i root. Nic nie zostało "
    "zmienione.";
} // namespace RunTexts

} // namespace tarsel
