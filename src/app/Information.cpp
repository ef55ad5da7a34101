/*
 * Answers what the command line asks before any database work: the usage and version texts, and
 * the one line an interactive start without a display writes. Both decisions take an `exists`
 * predicate, so that a file named like an option is still treated as the database. EntryExists is
 * the predicate for the real file system.
 */
#include "Information.h"

#include "window/Texts.h"

#include <sys/stat.h>

namespace tarsel {

const char* const UsageText =
    "Użycie: tarsel plik-bazy [/A] [/B] [/U]\n"
    "        tarsel --help | --version\n"
    "\n"
    "Defragmentuje plik bazy danych Firebird: serwer baz danych robi kopię zapasową bazy\n"
    "i odtwarza ją w nowym pliku, który zastępuje oryginał.\n"
    "\n"
    "Pierwszy argument to zawsze nazwa pliku bazy danych. Opcje stoją po nim w dowolnej\n"
    "kolejności, pisane wielkimi lub małymi literami; wszystko inne jest pomijane.\n"
    "\n"
    "  /A             tryb automatyczny: defragmentacja zaczyna się od razu, a program\n"
    "                 kończy się razem z nią; udana defragmentacja sama zamyka okno\n"
    "  /B             najpierw kopia bezpieczeństwa obok bazy: nazwa pliku z rozszerzeniem\n"
    "                 .bak zamiast własnego (albo dopisanym, gdy go nie ma); nieudana kopia\n"
    "                 zostawia poprzedni plik .bak bez zmian\n"
    "  /U             zamiast defragmentacji: przeniesienie bazy Firebirda 3 (ODS 12) do\n"
    "                 formatu zainstalowanego Firebirda 4 (ODS 13); silnik Firebirda 3\n"
    "                 (pakiet firebird3.0-server-core) czyta bazę, oryginał zostaje jako .bak\n"
    "  -h, --help     ten opis (tylko jako jedyny argument)\n"
    "  -V, --version  wersja programu (tylko jako jedyny argument)\n"
    "\n"
    "Kody wyjścia:\n"
    "  0              okno zamknięte albo udana defragmentacja automatyczna\n"
    "  1              błąd krytyczny (\"Application Error\") albo brak ekranu dla okna\n"
    "  2              defragmentacja automatyczna zakończona komunikatem o niepowodzeniu\n"
    "  75             baza danych jest otwarta w innym programie: spróbuj później\n"
    "  129, 130, 143  przerwanie sygnałem SIGHUP, SIGINT, SIGTERM (128 + numer sygnału)\n"
    "  134, 139       awaria procesu (SIGABRT, SIGSEGV), zwykle w silniku Firebird\n"
    "\n"
    "Więcej: man tarsel\n";

InformationRequest AskedForInformation(const std::vector<std::string>& arguments,
                                       const std::function<bool(const std::string&)>& exists) {
    // With two or more arguments the first is always a database name, so "--help /A" asks for
    // nothing.
    if (arguments.size() != 1)
        return InformationRequest::None;
    const std::string& only = arguments.front();
    InformationRequest request = InformationRequest::None;
    if (only == "--help" || only == "-h")
        request = InformationRequest::Usage;
    else if (only == "--version" || only == "-V")
        request = InformationRequest::Version;
    // An entry named "--help" in the working folder turns the request back into None, and that
    // file is compacted like any database.
    if (request != InformationRequest::None && exists(only))
        return InformationRequest::None;
    return request;
}

std::string VersionText() {
    return std::string("tarsel ") + ApplicationVersion +
           "\nCopyright 2026 The tarsel developers\nLicencja MIT.\n";
}

namespace {

bool IsInformationOption(const std::string& argument) {
    return argument == "--help" || argument == "-h" || argument == "--version" || argument == "-V";
}

bool IsModeOption(const std::string& argument) {
    // Only /A and /B, in either case, are matched here. Any other word that starts with a slash
    // falls through to the display message.
    return argument.size() == 2 && argument[0] == '/' &&
           (argument[1] == 'A' || argument[1] == 'a' || argument[1] == 'B' || argument[1] == 'b');
}

} // namespace

std::string NoWindowText(const std::vector<std::string>& arguments, const std::string& database,
                         const std::string& unavailableDisplay,
                         const std::function<bool(const std::string&)>& exists) {
    const std::string first = arguments.empty() ? std::string() : arguments.front();
    // The hints are given only when neither the first argument nor the database name exists as an
    // entry. Otherwise the line is about the display, even for a first argument that looks like an
    // option.
    if (!first.empty() && !exists(first) && !exists(database)) {
        if (IsInformationOption(first))
            return "tarsel: " + first + " działa tylko jako jedyny argument (tarsel " + first +
                   "); pierwszym argumentem jest zawsze nazwa pliku bazy danych";
        if (IsModeOption(first))
            return "tarsel: brak nazwy pliku bazy danych przed " + first +
                   "; pierwszym argumentem jest zawsze nazwa pliku: tarsel plik-bazy /A";
        // Checked after the exact information options, so "--help" gets its own hint and "-x" is
        // reported as an unknown option.
        if (first.front() == '-')
            return "tarsel: nieznana opcja " + first +
                   "; pierwszym argumentem jest zawsze nazwa pliku bazy danych (tarsel --help)";
    }
    // An empty `unavailableDisplay` means no display variable was set at all.
    const std::string reason = unavailableDisplay.empty()
                                   ? "nie ustawiono DISPLAY ani WAYLAND_DISPLAY"
                                   : "nie można otworzyć " + unavailableDisplay;
    // Without a database name, "tarsel" leads the line in its place.
    return (database.empty() ? std::string("tarsel") : database) + ": brak ekranu dla okna (" +
           reason + "); defragmentacja bez okna: tarsel plik-bazy /A";
}

bool EntryExists(const std::string& path) {
    struct stat entry {};
    // lstat does not follow a link, so a dangling link still counts as an existing entry.
    return ::lstat(path.c_str(), &entry) == 0;
}

} // namespace tarsel
