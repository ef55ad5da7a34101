#include "Information.h"

#include "window/Texts.h"

#include <sys/stat.h>

namespace tarsel {

const char* const UsageText =
    "Użycie: tarsel plik-bazy [/A] [/B]\n"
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
    "  -h, --help     ten opis (tylko jako jedyny argument)\n"
    "  -V, --version  wersja programu (tylko jako jedyny argument)\n"
    "\n"
    "Kody wyjścia: 0 sukces, 1 błąd krytyczny albo brak ekranu dla okna, 2 defragmentacja\n"
    "zakończona komunikatem o niepowodzeniu, 128 + numer sygnału po przerwaniu sygnałem.\n"
    "Więcej: man tarsel\n";

InformationRequest AskedForInformation(const std::vector<std::string>& arguments,
                                       const std::function<bool(const std::string&)>& exists) {
    if (arguments.size() != 1)
        return InformationRequest::None;
    const std::string& only = arguments.front();
    InformationRequest request = InformationRequest::None;
    if (only == "--help" || only == "-h")
        request = InformationRequest::Usage;
    else if (only == "--version" || only == "-V")
        request = InformationRequest::Version;
    if (request != InformationRequest::None && exists(only))
        return InformationRequest::None;
    return request;
}

std::string VersionText() {
    return std::string("tarsel ") + ApplicationVersion +
           "\nCopyright 2026 The tarsel developers\nLicencja MIT.\n";
}

bool EntryExists(const std::string& path) {
    struct stat entry {};
    return ::lstat(path.c_str(), &entry) == 0;
}

} // namespace tarsel
