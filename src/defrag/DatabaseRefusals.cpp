/*
 * Builds the texts shown for databases the run refuses and for a failed restore, from plain facts
 * and the restore job's output. Small helpers split text into trimmed, non-empty lines and join
 * items with a separator. FileLayoutRefusal checks secondary files before shadows.
 * RestoreFailureText picks index names and error lines out of the restore output, and falls back
 * to the engine's message when there are none.
 */
#include "DatabaseRefusals.h"

#include "Names.h"
#include "services/DatabaseInspector.h"

#include <string_view>
#include <vector>

namespace tarsel {

namespace {

// Splits on '\n', strips trailing '\r' and spaces from each line, and drops lines that end up
// empty; for example "a \r\n\nb" gives {"a", "b"}.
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
        start = end + 1;
    }
    return lines;
}

std::string Joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string text;
    // The separator goes before every item but the first, and is also left out while the text
    // built so far is empty, so leading empty items add no separator.
    for (const std::string& item : items)
        text += (text.empty() ? "" : std::string(separator)) + item;
    return text;
}

// The restore job's messages start with the utility's name; its errors with "ERROR:" after it.
constexpr std::string_view kCannotCommitIndex = "cannot commit index ";
constexpr std::string_view kError = "ERROR:";
constexpr std::size_t kMostReasonLines = 12;

} // namespace

std::optional<std::string> FileLayoutRefusal(const DatabaseFacts& facts) {
    if (!facts.secondaryFiles.empty())
        return "Baza danych składa się z kilku plików; oprócz głównego: " +
               Joined(facts.secondaryFiles, ", ") +
               ".\rDefragmentacja zastępuje jeden plik i nie zachowałaby pozostałych. "
               "Nic nie zostało zmienione.";
    if (facts.shadowFiles.empty())
        return std::nullopt;
    std::vector<std::string> files, drops, creates;
    // Only a change of number from the previous file adds a DROP and a CREATE, so consecutive
    // files with one shadow number yield one pair of statements while every file is still listed;
    // the CREATE names the first file of that run.
    int lastNumber = -1;
    for (const ShadowFile& file : facts.shadowFiles) {
        files.push_back(file.path + " (cień " + std::to_string(file.number) + ")");
        if (file.number == lastNumber)
            continue;
        lastNumber = file.number;
        drops.push_back("DROP SHADOW " + std::to_string(file.number));
        creates.push_back("CREATE SHADOW " + std::to_string(file.number) + " '" + file.path + "'");
    }
    return std::string("Baza danych ma cień (shadow) w ") +
           (files.size() == 1 ? "pliku " : "plikach ") + Joined(files, ", ") +
           ".\rDefragmentacja nie zachowałaby go. Usuń cień (" + Joined(drops, "; ") +
           "), uruchom defragmentację, a potem utwórz cień ponownie (" + Joined(creates, "; ") +
           ").\rNic nie zostało zmienione.";
}

std::string TriggersNotSkippableText(const std::string& account) {
    return "Konto " + account +
           " nie może wyłączyć wyzwalaczy bazy danych (ON CONNECT, ON DISCONNECT, transakcji), "
           "a defragmentacja nie może ich uruchamiać.\rUruchom program z kontem właściciela "
           "bazy danych lub administratora (ISC_USER, ISC_PASSWORD). Nic nie zostało zmienione.";
}

std::string RestoreFailureText(const std::string& restoreOutput, const std::string& engineMessage) {
    std::vector<std::string> indexes, reasons;
    for (const std::string& line : Lines(restoreOutput)) {
        const std::size_t index = line.find(kCannotCommitIndex);
        if (index != std::string::npos)
            indexes.push_back(line.substr(index + kCannotCommitIndex.size()));
        // A line counts as a reason when it names an index that could not be committed or carries
        // the error marker, at most kMostReasonLines of them; index names are gathered without a
        // cap.
        if ((index != std::string::npos || line.find(kError) != std::string::npos) &&
            reasons.size() < kMostReasonLines)
            reasons.push_back(line);
    }
    // With no such line in the restore output, the lines of the engine's message serve as reasons
    // instead, under the same cap.
    if (reasons.empty())
        for (const std::string& line : Lines(engineMessage))
            if (reasons.size() < kMostReasonLines)
                reasons.push_back(line);
    const std::string usual(RunTexts::RestoreFailed);
    // With no reason from either source, only the usual text is returned, without the explaining
    // sentence.
    if (reasons.empty())
        return usual;
    const std::string sentence =
        indexes.empty() ? std::string("Odtwarzanie bazy danych nie powiodło się")
                        : (indexes.size() == 1 ? "Silnik nie mógł odbudować indeksu "
                                               : "Silnik nie mógł odbudować indeksów ") +
                              Joined(indexes, ", ") + " z danych bazy";
    return usual + "\r" + sentence + "; baza danych nie została zmieniona. Powód:\r" +
           Joined(reasons, "\r");
}

} // namespace tarsel
