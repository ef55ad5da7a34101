/*
 * Reads a database file's on-disk format from the first bytes of its header page and decides
 * whether the run may move a Firebird 3 file (ODS 12) to the installed series' ODS 13. DecideMove
 * turns the file's version, the installed engine's version and whether a Firebird 3 engine is at
 * hand into one verdict. MoveRefusalText turns every verdict but Move into the user's text.
 * OfferMove, MoveQuestionText, MoveSpaceText and MoveDoneText supply the question before the move,
 * the text when space is short, and the report after it.
 */
#include "DiskFormatMove.h"

#include "Names.h"

namespace tarsel {

namespace {

// Little-endian 16-bit word at `at`; the caller must keep at + 1 inside `bytes`. Example: bytes
// 0x0D, 0x80 give 0x800D.
unsigned Word(const std::string& bytes, std::size_t at) {
    return static_cast<unsigned char>(bytes[at]) |
           static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8;
}

// Formats a version as "ODS <major>.<minor>", e.g. {13, 1} gives "ODS 13.1".
std::string Ods(const OdsVersion& version) {
    return "ODS " + std::to_string(version.first) + "." + std::to_string(version.second);
}

} // namespace

std::optional<OdsVersion> OdsOfHeaderPage(const std::string& firstBytes) {
    constexpr unsigned char HeaderPage = 1;
    constexpr unsigned FirebirdFlag = 0x8000;
    // Fewer than 66 bytes can't hold the word read at 64 and 65, so a short file counts as no
    // database.
    if (firstBytes.size() < 66)
        return std::nullopt;
    const unsigned version = Word(firstBytes, 18);
    if (static_cast<unsigned char>(firstBytes[0]) != HeaderPage || (version & FirebirdFlag) == 0)
        return std::nullopt;
    // The flag bit is cleared to leave the major version: 0x800D gives 13.
    return OdsVersion{static_cast<int>(version & ~FirebirdFlag),
                      static_cast<int>(Word(firstBytes, 64))};
}

std::optional<OdsVersion> OdsWrittenBySeries(const std::string& series) {
    // Only these exact series strings map to a version; any other, "4.0.1" included, gives
    // nothing.
    if (series == "3.0")
        return OdsVersion{12, 0};
    if (series == "4.0")
        return OdsVersion{13, 0};
    if (series == "5.0")
        return OdsVersion{13, 1};
    return std::nullopt;
}

MoveVerdict DecideMove(const MoveFacts& facts) {
    if (!facts.file)
        return MoveVerdict::NotADatabase;
    // Without a known installed version, or off the 13 series, no move is possible at all,
    // whatever the file is.
    if (!facts.installed || facts.installed->first != 13)
        return MoveVerdict::NotOnThisSeries;
    if (*facts.file == *facts.installed)
        return MoveVerdict::AlreadyCurrent;
    // Pairs compare major first, then minor: 13.1 > 13.0, and 12.5 < 13.0.
    if (*facts.file > *facts.installed)
        return MoveVerdict::TooNew;
    if (facts.file->first < 12)
        return MoveVerdict::TooOld;
    // Checks run in order, so this is reached only for a 13.x file older than an installed 13.y.
    if (facts.file->first == 13)
        return MoveVerdict::AlreadyCurrent; // an older minor of 13 the engine opens itself
    // Only a 12.x file against a 13 series gets here, and it is moved only when a Firebird 3
    // engine can read it.
    if (!facts.firebird3Engine)
        return MoveVerdict::NoFirebird3;
    return MoveVerdict::Move;
}

std::optional<std::string> MoveRefusalText(MoveVerdict verdict, const MoveFacts& facts,
                                           const std::string& named, const std::string& why) {
    const std::string unchanged = " " + std::string(RunTexts::NothingChanged);
    // Empty when the header gave no version; only the NotADatabase and NotOnThisSeries texts can
    // then be chosen.
    const std::string file = facts.file ? Ods(*facts.file) : std::string();
    switch (verdict) {
    case MoveVerdict::Move:
        return std::nullopt;
    case MoveVerdict::AlreadyCurrent:
        return "Baza danych " + named + " ma już format " + file +
               " zainstalowanego Firebirda: nie ma czego przenosić. Uruchom defragmentację bez "
               "opcji /U." +
               unchanged;
    case MoveVerdict::TooOld:
        return "Baza danych " + named + " ma format " + file +
               ", starszy niż ODS 12 (Firebird 3): silnik Firebirda 3 jej nie odczyta, więc "
               "przeniesienie do formatu ODS 13 nie jest możliwe. Przenieś ją najpierw programem "
               "gbak wersji, która ją zapisała." +
               unchanged;
    case MoveVerdict::TooNew:
        return "Baza danych " + named + " ma format " + file +
               ", nowszy niż format zainstalowanego Firebirda (" +
               (facts.installed ? Ods(*facts.installed) : std::string("?")) +
               "): przeniesienie działa tylko z ODS 12 do ODS 13." + unchanged;
    case MoveVerdict::NoFirebird3:
        return "Przeniesienie bazy danych " + named + " z formatu " + file +
               " (Firebird 3) do formatu ODS 13 (Firebird 4) wymaga silnika Firebirda 3, który "
               "czyta stary plik: zainstaluj pakiet " +
               std::string(Firebird3EnginePackage) + " (apt install " + Firebird3EnginePackage +
               ") i uruchom przeniesienie ponownie." + (why.empty() ? std::string() : "\r" + why) +
               unchanged;
    case MoveVerdict::NotOnThisSeries:
        return "Przeniesienie do formatu ODS 13 wymaga Firebirda 4 (Debian 13); zainstalowany "
               "Firebird zapisuje " +
               (facts.installed ? Ods(*facts.installed) : std::string("inny format")) + "." +
               unchanged;
    case MoveVerdict::NotADatabase:
        return "Plik " + named + " nie zaczyna się stroną nagłówka bazy danych Firebirda." +
               unchanged;
    }
    // Reached only for a value outside the enum's listed cases.
    return std::nullopt;
}

std::string MoveSpaceText(const std::string& folder, long long needed, long long available) {
    // Rounds up to whole kilobytes: 1025 bytes give 2 KB, 0 gives 0.
    const auto kilobytes = [](long long bytes) { return std::to_string((bytes + 1023) / 1024); };
    return "Za mało miejsca na przeniesienie bazy danych do nowego formatu: w " + folder +
           " potrzeba " + kilobytes(needed) +
           " KB (kopia, z której czyta silnik Firebirda 3, "
           "i nowa baza), a wolne jest " +
           kilobytes(available) + " KB. " + std::string(RunTexts::NothingChanged);
}

bool OfferMove(const MoveFacts& facts) {
    // Asked on the file and installed majors alone (12 against 13), without the Firebird 3
    // engine's presence that DecideMove also weighs.
    return facts.file && facts.file->first == 12 && facts.installed && facts.installed->first == 13;
}

std::string MoveQuestionText(const std::string& named) {
    return "Baza danych " + named +
           " ma format ODS 12 (Firebird 3), którego zainstalowany Firebird 4 nie otwiera.\r"
           "Przenieść ją do formatu ODS 13? Silnik Firebirda 3 odczyta bazę, Firebird 4 zapisze "
           "nową; oryginał zostanie zachowany jako kopia bezpieczeństwa (.bak). Tego kroku nie "
           "da się cofnąć w miejscu: do Firebirda 3 wraca się tylko przez kopię.";
}

std::string MoveDoneText(const std::string& copyName) {
    return "Baza danych ma teraz format ODS 13 (Firebird 4); plik w formacie ODS 12 zachowano "
           "jako " +
           copyName +
           ".\rFirebird 4 dodał do niej własne obiekty systemowe (m.in. tabele RDB$TIME_ZONES, "
           "RDB$CONFIG, RDB$PUBLICATIONS i pakiet RDB$TIME_ZONE_UTIL) i zna nowe typy danych "
           "(DECFLOAT, INT128, czas ze strefą). Programy pisane dla Firebirda 3, które ich nie "
           "znają, mogą potrzebować ustawienia DataTypeCompatibility = 3.0 (w firebird.conf albo "
           "dla tej bazy w databases.conf).";
}

} // namespace tarsel
