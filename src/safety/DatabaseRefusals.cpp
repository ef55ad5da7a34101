/*
 * Builds the Polish texts that refuse a run or explain a failure, from the engine's header report,
 * its error messages and the restore job's output. It also holds small parsers that pick single
 * facts out of that report. Line-based parsers go through Lines and match labels at the start of a
 * line, such as "Attributes". Texts use '\r' as their line break and mostly end with a RunTexts
 * sentence saying whether anything changed. No function keeps state; each depends only on its
 * arguments.
 */
#include "DatabaseRefusals.h"

#include "Names.h"
#include "services/DatabaseInspector.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

namespace tarsel {

namespace {

// Splits on '\n', strips trailing '\r' and spaces, and drops lines left empty, so "a \r\n\nb"
// gives {"a", "b"}. Leading blanks stay, so a label matched at column 0 must open the line. A last
// line without '\n' is kept.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (!line.empty())
            lines.push_back(line);
        // Past the last '\n', end is text.size(), so start goes beyond the text and the loop ends.
        start = end + 1;
    }
    return lines;
}

std::string Joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string text;
    for (const std::string& item : items)
        text += (text.empty() ? "" : std::string(separator)) + item;
    return text;
}

// The restore job's messages start with the utility's name; its errors with "ERROR:" after it.
constexpr std::string_view kCannotCommitIndex = "cannot commit index ";
// Marks lines of the restore job's output that count as reasons for its failure.
constexpr std::string_view kError = "ERROR:";
// Caps the output lines quoted as reasons, so a long failure does not flood the text; the index
// names themselves are not capped.
constexpr std::size_t kMostReasonLines = 12;

} // namespace

std::optional<std::string> FileLayoutRefusal(const DatabaseFacts& facts) {
    // Extra database files are checked first: with them the text names only those files, even when
    // shadows exist too.
    if (!facts.secondaryFiles.empty())
        return "Baza danych składa się z kilku plików; oprócz głównego: " +
               Joined(facts.secondaryFiles, ", ") +
               ".\rDefragmentacja zastępuje jeden plik i nie zachowałaby pozostałych. " +
               std::string(RunTexts::DataUnchanged);
    if (facts.shadowFiles.empty())
        return std::nullopt;
    std::vector<std::string> files, drops, creates;
    // Shadow files come grouped by shadow number. Each file is listed, but each number gets one
    // DROP and one CREATE. Only a change from the previous entry's number starts a new group, so
    // the grouping relies on the list keeping one number's files together. For (1,a), (1,b), (2,c)
    // this gives three listed files and "DROP SHADOW 1; DROP SHADOW 2".
    int lastNumber = -1;
    for (const ShadowFile& file : facts.shadowFiles) {
        files.push_back(file.path + " (cień " + std::to_string(file.number) + ")");
        if (file.number == lastNumber)
            continue;
        lastNumber = file.number;
        drops.push_back("DROP SHADOW " + std::to_string(file.number));
        // The CREATE names the first file listed for that shadow number.
        creates.push_back("CREATE SHADOW " + std::to_string(file.number) + " '" + file.path + "'");
    }
    // The singular or plural wording follows the number of files listed.
    return std::string("Baza danych ma cień (shadow) w ") +
           (files.size() == 1 ? "pliku " : "plikach ") + Joined(files, ", ") +
           ".\rDefragmentacja nie zachowałaby go. Usuń cień (" + Joined(drops, "; ") +
           "), uruchom defragmentację, a potem utwórz cień ponownie (" + Joined(creates, "; ") +
           ").\r" + std::string(RunTexts::DataUnchanged);
}

// Gives the file named in the engine's I/O error on "open" only when the message also carries this
// process's strerror text for ENOENT after that point, and the file is not the database itself. So
// a missing companion file is told apart from a missing database.
std::optional<std::string> MissingFileIn(const std::string& engineMessage,
                                         const std::string& database) {
    constexpr std::string_view opening = "I/O error during \"open\" operation for file \"";
    const std::size_t at = engineMessage.find(opening);
    if (at == std::string::npos ||
        engineMessage.find(std::strerror(ENOENT), at) == std::string::npos)
        return std::nullopt;
    const std::size_t from = at + opening.size();
    const std::size_t to = engineMessage.find('"', from);
    // A missing closing quote, or an empty quoted name, gives nothing.
    if (to == std::string::npos || to == from)
        return std::nullopt;
    std::string file = engineMessage.substr(from, to - from);
    if (file == database)
        return std::nullopt;
    return file;
}

bool NamesContinuationFile(const std::string& headerSettings, const std::string& file) {
    constexpr std::string_view label = "Continuation file:";
    for (const std::string& line : Lines(headerSettings))
        if (line.rfind(label, 0) == 0) {
            // Tabs and spaces after the label are skipped, and the rest must equal the file
            // exactly; a line with only the label never matches.
            const std::size_t at = line.find_first_not_of("\t ", label.size());
            if (at != std::string::npos && line.substr(at) == file)
                return true;
        }
    return false;
}

std::string MissingShadowText(const std::string& named, const std::string& shadowFile,
                              const std::string& engineText) {
    constexpr std::string_view manual = "manual shadow ";
    // With "manual shadow N" in the engine's text, the digits after it become the number. If they
    // run to the end of the text, npos makes the length huge, and substr stops at the end. For
    // example "manual shadow 3 ..." gives "3". Otherwise the text says the engine dropped the
    // shadow's definition on that open.
    const std::size_t at = engineText.find(manual);
    if (at != std::string::npos) {
        const std::string number = engineText.substr(
            at + manual.size(),
            engineText.find_first_not_of("0123456789", at + manual.size()) - at - manual.size());
        return "Brak pliku " + shadowFile + " cienia (shadow) " + number +
               " bazy danych, a to cień ręczny (MANUAL): dopóki go nie ma, Firebird nie otworzy "
               "bazy żadnemu programowi, także defragmentacji.\rPrzywróć ten plik albo usuń "
               "niedostępny cień (gfix -kill " +
               named + "), a potem uruchom defragmentację ponownie. " +
               std::string(RunTexts::NothingChanged) + "\r" + engineText;
    }
    return "Brak pliku " + shadowFile +
           " cienia (shadow) bazy danych. Firebird przy tym otwarciu bazy usunął z niej definicję "
           "tego cienia (tak postępuje z cieniem, którego pliku nie znajdzie), więc baza nie ma "
           "już cienia; poza tym dane bazy nie zostały zmienione.\rUruchom defragmentację "
           "ponownie, a potem, jeśli cień jest potrzebny, utwórz go na nowo (CREATE SHADOW).\r" +
           engineText;
}

PhysicalBackupState PhysicalBackupStateIn(const std::string& headerSettings) {
    for (const std::string& line : Lines(headerSettings)) {
        // Only lines that begin with "Attributes" count. Within one line a merge is checked before
        // a lock, and the first such line found decides; with none the state is Normal.
        if (line.rfind("Attributes", 0) != 0)
            continue;
        if (line.find("backup merge") != std::string::npos)
            return PhysicalBackupState::Merge;
        if (line.find("backup lock") != std::string::npos)
            return PhysicalBackupState::Locked;
    }
    return PhysicalBackupState::Normal;
}

std::string DifferenceFileIn(const std::string& headerSettings) {
    constexpr std::string_view label = "Backup difference file:";
    for (const std::string& line : Lines(headerSettings))
        if (line.rfind(label, 0) == 0) {
            // The first line with the label decides; a label with nothing after it gives an empty
            // name.
            const std::size_t at = line.find_first_not_of("\t ", label.size());
            return at == std::string::npos ? std::string() : line.substr(at);
        }
    return {};
}

std::string BackupLockedText(const std::string& named) {
    return std::string(RunTexts::BackupLocked) +
           "\rGdy kopia pliku jest gotowa, odblokuj bazę (nbackup -N " + named +
           ") i uruchom defragmentację ponownie. " + std::string(RunTexts::NothingChanged);
}

std::optional<std::string> PhysicalBackupRefusal(PhysicalBackupState state,
                                                 const std::string& named, const std::string& delta,
                                                 bool deltaExists) {
    // A merge is refused whether or not the difference file exists. A lock with the file is an
    // ordinary locked database; a lock without it means the file is a copy taken during the lock.
    // A normal state with the file left over is refused, and only a normal state without it lets
    // the run go on.
    switch (state) {
    case PhysicalBackupState::Merge:
        return "Baza danych jest w trakcie scalania kopii fizycznej (nbackup): zmiany z pliku " +
               delta +
               " nie zostały jeszcze przeniesione do pliku bazy.\rDokończ scalanie (nbackup -N " +
               named +
               ") albo, jeśli plik jest kopią zrobioną w czasie blokady, zakończ ją (nbackup -F " +
               named + "), a potem uruchom defragmentację ponownie. Nic nie zostało zmienione.";
    case PhysicalBackupState::Locked:
        if (deltaExists)
            return BackupLockedText(named);
        return "Plik bazy danych jest zablokowany do kopii fizycznej (nbackup -L), ale nie ma "
               "pliku zmian " +
               delta +
               ": to kopia zrobiona w czasie blokady, której nie zakończono.\rZakończ ją "
               "(nbackup -F " +
               named + "), a potem uruchom defragmentację ponownie. Nic nie zostało zmienione.";
    case PhysicalBackupState::Normal:
        if (!deltaExists)
            return std::nullopt;
        return "Obok bazy danych leży plik " + delta +
               " pozostały po kopii fizycznej (nbackup), ale baza nie jest zablokowana do takiej "
               "kopii ani w trakcie scalania.\rTen plik nie jest już potrzebny: usuń go, a potem "
               "uruchom defragmentację ponownie. Nic nie zostało zmienione.";
    }
    // Reached only for a value outside the enumeration.
    return std::nullopt;
}

bool InFullShutdown(const std::string& headerSettings) {
    for (const std::string& line : Lines(headerSettings))
        if (line.rfind("Attributes", 0) == 0 && line.find("full shutdown") != std::string::npos)
            return true;
    return false;
}

std::optional<std::string> CryptPluginIn(const std::string& headerSettings) {
    constexpr std::string_view plugin = "plugin ";
    for (const std::string& line : Lines(headerSettings)) {
        // Either "encrypted" or "crypt process" on an Attributes line counts. A plain-text
        // database gives nullopt; that is distinct from an empty name.
        if (line.rfind("Attributes", 0) != 0 || (line.find("encrypted") == std::string::npos &&
                                                 line.find("crypt process") == std::string::npos))
            continue;
        const std::size_t at = line.find(plugin);
        // Encrypted, but the line names no plugin: an empty name, which the text then leaves out.
        if (at == std::string::npos)
            return std::string();
        const std::size_t start = at + plugin.size();
        // The plugin's name runs to the next comma, or to the line's end when there is none, since
        // npos makes the length huge.
        return line.substr(start, line.find(',', start) - start);
    }
    return std::nullopt;
}

std::string EncryptedDatabaseText(const std::string& named, const std::string& plugin,
                                  bool engineAttached) {
    // engineAttached picks the closing sentence: DataUnchanged once the engine has had the
    // database open, NothingChanged before.
    return "Baza danych " + named + " jest zaszyfrowana" +
           (plugin.empty() ? std::string() : " (wtyczka " + plugin + ")") +
           " albo w trakcie szyfrowania. Defragmentacja jej nie przetwarza: odtworzona baza "
           "powstaje niezaszyfrowana i jej dane leżałyby na dysku jawnie, zanim silnik "
           "zaszyfrowałby ją ponownie.\rAby ją zdefragmentować, odszyfruj ją (ALTER DATABASE "
           "DECRYPT), uruchom defragmentację i zaszyfruj ją ponownie (ALTER DATABASE ENCRYPT "
           "WITH ...). " +
           std::string(engineAttached ? RunTexts::DataUnchanged : RunTexts::NothingChanged);
}

std::string FullShutdownText(const std::string& named, const std::string& engineText) {
    return "Baza danych jest całkowicie wyłączona (full shutdown) i żaden program jej nie "
           "otworzy, także defragmentacja.\rWłącz ją (gfix -online " +
           named +
           ") i uruchom defragmentację ponownie; potem można ją znowu wyłączyć (gfix -shut full "
           "-force 0 " +
           named + "). Nic nie zostało zmienione." +
           (engineText.empty() ? std::string() : "\r" + engineText);
}

std::optional<std::string> OwnerWithBlankRefusal(const std::string& owner) {
    // A space or tab anywhere in the owner's name refuses the run. The suggested command wraps the
    // name in double quotes inside single quotes, so the shell passes the quotes on to the tool.
    if (owner.find_first_of(" \t") == std::string::npos)
        return std::nullopt;
    return "Właściciel bazy danych ma w nazwie odstęp (\"" + owner +
           "\"), a usługa Firebirda dzieli taką nazwę na dwie: odtworzona baza nie zachowałaby "
           "właściciela.\rZdefragmentuj ją ręcznie: gbak -b plik.fdb kopia.fbk, potem gbak -c "
           "-user '\"" +
           owner + "\"' kopia.fbk nowy.fdb. " + std::string(RunTexts::DataUnchanged);
}

std::string NoWriteAccessText(const std::string& named, unsigned mode, const std::string& owner,
                              const std::string& engineText) {
    char octal[8];
    // Keeps the permission bits, including the set-id and sticky bits, as four octal digits: a
    // mode of 0100644 gives "0644".
    std::snprintf(octal, sizeof octal, "%04o", mode & 07777);
    return "Firebird nie może otworzyć pliku bazy danych do zapisu (uprawnienia " +
           std::string(octal) + ", właściciel " + owner +
           "), a otwiera bazę tylko z prawem zapisu, także do kopii.\rNadaj kontu, pod którym "
           "działa silnik, prawo zapisu do pliku (np. chmod u+w " +
           named + ") i uruchom defragmentację ponownie. Nic nie zostało zmienione.\r" + engineText;
}

std::string LimboText(const std::string& named, const std::string& engineText) {
    return "W bazie danych jest transakcja zawieszona w zatwierdzaniu dwufazowym (limbo), a kopia "
           "nie może odczytać zapisanych przez nią rekordów.\rZakończ ją: gfix -list " +
           named + " pokaże jej numer, a gfix -commit <numer> " + named +
           " albo gfix -rollback <numer> " + named +
           " ją zatwierdzi lub wycofa; potem uruchom defragmentację ponownie. " +
           std::string(RunTexts::DataUnchanged) + "\r" + engineText;
}

std::string NotKeptAfterRestoreText(const std::string& engineText) {
    return std::string(RunTexts::RestoreFailed) +
           "\rOdtworzona baza nie dostała z powrotem tego, czego odtwarzanie nie przenosi (pliku "
           "różnicowego kopii fizycznej, komentarzy do obiektów systemowych); baza danych nie "
           "została zmieniona. Powód:\r" +
           engineText;
}

namespace {

// A user's name as GRANT takes it: the engine's own spelling of a plain name, any other quoted.
std::string Grantee(const std::string& account) {
    // A name is plain only when it starts with an uppercase letter and holds only A-Z, 0-9, '_'
    // and '$'. Anything else, lowercase letters included, is double-quoted with inner quotes
    // doubled, so my"user becomes "my""user".
    bool plain = !account.empty() && account[0] >= 'A' && account[0] <= 'Z';
    for (char c : account)
        plain = plain && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$');
    if (plain)
        return account;
    std::string quoted = "\"";
    for (char c : account)
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + '"';
}

} // namespace

std::string NoCreateDatabasePrivilegeText(const std::string& login, const std::string& account,
                                          const std::string& engineText, bool engineAttached) {
    // With no account known, the GRANT names the login.
    const std::string grant = "(jako SYSDBA: GRANT CREATE DATABASE TO USER " +
                              Grantee(account.empty() ? login : account) + ")";
    std::string text;
    // There are three wordings: the login is the account; a mapping gives another account; or the
    // account is unknown. In the last case the text offers the grant to the login, or to whatever
    // account a mapping gives it.
    if (account == login)
        text = "Konto " + login + " nie ma na serwerze prawa";
    else if (!account.empty())
        text = "Logowanie jako " + login + " daje na serwerze konto " + account +
               " (mapowanie użytkowników), które nie ma prawa";
    else
        text = "Logowanie jako " + login + " nie daje na serwerze prawa";
    text += " tworzenia baz danych, a defragmentacja odtwarza bazę w nowym pliku.\r";
    text += account.empty() ? "Nadaj je kontu " + login + " " + grant +
                                  " albo, jeśli mapowanie użytkowników na serwerze przypisuje to "
                                  "logowanie innemu kontu, temu kontu,"
                            : "Nadaj je " + grant;
    return text + " i uruchom defragmentację ponownie. " +
           std::string(engineAttached ? RunTexts::DataUnchanged : RunTexts::NothingChanged) + "\r" +
           engineText;
}

std::string OwnAccountsThroughServerText() {
    return "Serwer Firebird sprawdza hasła użytkowników tej bazy danych w niej samej "
           "(SecurityDatabase w databases.conf): otwiera ją przy każdym logowaniu i trzyma "
           "otwartą, więc przez serwer defragmentacja nie jest możliwa.\rZatrzymaj serwer na czas "
           "defragmentacji (systemctl stop firebird3.0, na Debianie 13 firebird4.0) i uruchom "
           "program ponownie z silnikiem wbudowanym (Engine12, w Firebirdzie 4 Engine13, wśród "
           "Providers w firebird.conf). " +
           std::string(RunTexts::DataUnchanged);
}

std::string AccountRefusedByTheDatabaseText(const std::string& account,
                                            const std::string& engineText) {
    return "Serwer przyjął konto " + account +
           ", ale logowanie do tej bazy danych go nie przyjęło: serwer sprawdza jej użytkowników "
           "w osobnej bazie kont (SecurityDatabase w databases.conf, także w niej samej), gdzie "
           "tego konta nie ma albo ma ono inne hasło.\rUruchom program z kontem, które ma to samo "
           "hasło w obu bazach kont (ISC_USER, ISC_PASSWORD); jeśli baza sprawdza hasła w sobie "
           "samej, zatrzymaj serwer na czas defragmentacji. " +
           std::string(RunTexts::DataUnchanged) + "\r" + engineText;
}

std::string TriggersNotSkippableText(const std::string& account) {
    // The login is all the run knows: a mapping may give it another account in the database, and
    // the attachment that could name that account is the one refused.
    return "Logowanie jako " + account +
           " nie daje w tej bazie danych praw jej właściciela ani administratora (mapowanie "
           "użytkowników w bazie lub na serwerze może przypisać logowanie innemu kontu), a tylko z "
           "nimi można się z nią połączyć bez uruchamiania jej wyzwalaczy, czego wymaga "
           "defragmentacja.\rUruchom program z kontem właściciela bazy danych lub administratora "
           "(ISC_USER, ISC_PASSWORD), albo z rolą RDB$ADMIN, jeśli konto ją ma w tej bazie "
           "(ISC_ROLE); mapowania pokazuje tabela RDB$AUTH_MAPPING. " +
           std::string(RunTexts::DataUnchanged);
}

std::string RestoreFailureText(const std::string& restoreOutput, const std::string& engineMessage) {
    std::vector<std::string> indexes, reasons;
    // A line can give both an index name (the rest of the line after the marker) and a reason
    // line. Every index name is kept, but reason lines stop at the cap.
    for (const std::string& line : Lines(restoreOutput)) {
        const std::size_t index = line.find(kCannotCommitIndex);
        if (index != std::string::npos)
            indexes.push_back(line.substr(index + kCannotCommitIndex.size()));
        if ((index != std::string::npos || line.find(kError) != std::string::npos) &&
            reasons.size() < kMostReasonLines)
            reasons.push_back(line);
    }
    // When the restore output holds no marked line, the engine's message lines become the reasons,
    // under the same cap.
    if (reasons.empty())
        for (const std::string& line : Lines(engineMessage))
            if (reasons.size() < kMostReasonLines)
                reasons.push_back(line);
    const std::string usual(RunTexts::RestoreFailed);
    // With no reasons from either source, only the usual failure sentence is returned.
    if (reasons.empty())
        return usual;
    // The sentence names the indexes it could not rebuild, singular or plural by their count, or
    // makes a general statement when there are none.
    const std::string sentence =
        indexes.empty() ? std::string("Odtwarzanie bazy danych nie powiodło się")
                        : (indexes.size() == 1 ? "Silnik nie mógł odbudować indeksu "
                                               : "Silnik nie mógł odbudować indeksów ") +
                              Joined(indexes, ", ") + " z danych bazy";
    return usual + "\r" + sentence + "; baza danych nie została zmieniona. Powód:\r" +
           Joined(reasons, "\r");
}

namespace {

// "12.0" after `label` in the engine's message, as major and minor; nullopt when absent.
std::optional<std::pair<int, int>> VersionAfter(const std::string& message,
                                                std::string_view label) {
    // The last occurrence of the label is used. It must be followed by an integer, a character
    // that is '.', and an integer: "found 12.0" gives (12, 0), while "found 12" gives nothing.
    const std::size_t at = message.rfind(label);
    if (at == std::string::npos)
        return std::nullopt;
    int major = 0, minor = 0;
    char dot = 0;
    std::istringstream in(message.substr(at + label.size()));
    if (!(in >> major >> dot >> minor) || dot != '.')
        return std::nullopt;
    return std::make_pair(major, minor);
}

// The Firebird release that writes an on-disk structure, for the administrator's orientation.
std::string WrittenBy(int major, int minor) {
    switch (major) {
    case 11:
        // Under major 11, any minor other than 0 or 1 is shown as 2.5.
        return minor == 0 ? " (Firebird 2.0)" : minor == 1 ? " (Firebird 2.1)" : " (Firebird 2.5)";
    case 12:
        return " (Firebird 3)";
    case 13:
        return minor == 0 ? " (Firebird 4)" : " (Firebird 5 lub nowszy)";
    default:
        return "";
    }
}

std::string Ods(const std::pair<int, int>& version) {
    return "ODS " + std::to_string(version.first) + "." + std::to_string(version.second) +
           WrittenBy(version.first, version.second);
}

} // namespace

std::string OtherDiskFormatText(const std::string& engineMessage) {
    const auto found = VersionAfter(engineMessage, "found ");
    const auto supported = VersionAfter(engineMessage, "support ");
    // When either version cannot be read, the generic text is used.
    if (!found || !supported)
        return std::string(RunTexts::OtherDiskFormat);
    std::string text = "Plik bazy danych ma format " + Ods(*found) +
                       ", a zainstalowany Firebird otwiera tylko format " + Ods(*supported) +
                       ". Plik nie został zmieniony. ";
    // Pairs compare major first, then minor, so (13,0) > (12,0). A file newer than the installed
    // engine can only be sent back to the version that wrote it. For found 12.0 and supported
    // 13.0, the text names Firebird 3 and adds the run's own move.
    if (*found > *supported)
        return text + "Zdefragmentuj go Firebirdem w wersji, która go zapisała.";
    // Debian 13 still ships Firebird 3's server beside Firebird 4.
    const std::string older = found->first == 12 ? "Firebirdem 3 (na przykład jego serwerem z "
                                                   "pakietu firebird3.0-server),"
                                                 : "Firebirdem w wersji, która go zapisała,";
    text += "Zdefragmentuj go " + older +
            " albo przenieś bazę do nowego formatu: kopia programem gbak tamtej wersji i "
            "odtworzenie zainstalowaną (tego kroku nie da się cofnąć).";
    // The run's move reads with Firebird 3's engine and writes with Firebird 4's.
    if (found->first == 12 && supported->first == 13)
        text += " Program zrobi to sam na żądanie: opcja /U (albo odpowiedź na pytanie okna); "
                "oryginał zostanie wtedy jako kopia .bak.";
    // Every path ends by saying the file was not changed; only the advice differs.
    return text;
}

} // namespace tarsel
