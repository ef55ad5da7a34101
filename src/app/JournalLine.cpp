/*
 * Builds the single system-log line from a JournalRecord: a mode prefix, each run's quoted
 * database and outcome, an optional note and the exit code. Every outside text is masked before it
 * is escaped, so a password that contains a quote or a control byte still matches as written. The
 * size figures are cut out of the window's size label between the RunTexts markers and the
 * following KB marker.
 */
#include "JournalLine.h"

#include "safety/Names.h"

#include <algorithm>
#include <cstdio>

namespace tarsel {

namespace {

// The figure between `lead` and the next " KB." after it.
std::string FigureAfter(std::string_view text, std::string_view lead) {
    const std::size_t start = text.find(lead);
    if (start == std::string_view::npos)
        return {};
    const std::string_view rest = text.substr(start + lead.size());
    // A missing lead or a missing KB marker after it yields an empty figure, and the run then
    // reads "done".
    const std::size_t end = rest.find(RunTexts::KB);
    return end == std::string_view::npos ? std::string() : std::string(rest.substr(0, end));
}

std::string Masked(std::string text, const std::vector<std::string>& passwords) {
    for (const std::string& password : passwords) {
        if (password.empty())
            continue;
        // The search resumes past the inserted "***", so a password that is itself found in "***"
        // cannot loop. With the password "*", "a*b" becomes "a***b" and the next search starts at
        // 4.
        for (std::size_t at = text.find(password); at != std::string::npos;
             at = text.find(password, at + 3))
            text.replace(at, password.size(), "***");
    }
    return text;
}

// The length of the valid UTF-8 sequence at `at`, or 0 when the bytes there are none.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    unsigned int lowest = 0;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2, lowest = 0x80;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3, lowest = 0x800;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4, lowest = 0x10000;
    else
        return 0;
    if (at + length > text.size())
        return 0;
    // 0x7F >> length keeps the lead byte's payload bits: 5 for two bytes, 4 for three, 3 for four.
    // C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, which is at least 0x80, so the sequence is valid and
    // its length is 2.
    unsigned int code = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (next & 0x3F);
    }
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    // Rejects overlong forms (E0 80 80 decodes to 0, below 0x800), values past 0x10FFFF (F4 90 80
    // 80) and surrogates (ED A0 80). C0, C1 and F5 to FF are already refused by the lead-byte
    // ranges.
    return code < lowest || code > 0x10FFFF || surrogate ? 0 : length;
}

void AppendByteEscape(std::string& out, unsigned char byte) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
    out += escaped;
}

// One line's worth of `text`: line breaks as one blank, quotes and backslashes escaped when the
// text is written in quotes.
std::string LogSafe(std::string_view text, bool quoted) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte == '\r' || byte == '\n') {
            // A "\r\n" pair, or several breaks in a row, gives one blank, and a break at the start
            // gives none.
            if (!out.empty() && out.back() != ' ')
                out += ' ';
            ++at;
        } else if (byte < 0x20 || byte == 0x7F) {
            AppendByteEscape(out, byte);
            ++at;
        } else if (byte < 0x80) {
            if (quoted && (byte == '"' || byte == '\\'))
                out += '\\';
            out += static_cast<char>(byte);
            ++at;
        } else if (const std::size_t length = Utf8SequenceLength(text, at); length > 0) {
            out.append(text.substr(at, length));
            at += length;
        } else {
            AppendByteEscape(out, byte);
            ++at;
        }
    }
    // Trailing blanks are trimmed only outside quotes. Inside quotes a database name keeps its
    // exact end.
    while (!quoted && !out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

// A text that ends a sentence loses its full stop before the line's own ", " or "; " follows it;
// an ellipsis stays.
std::string WithoutFullStop(std::string text) {
    // "done." becomes "done", "wait..." keeps its dots, and a lone "." becomes empty.
    if (text.size() >= 1 && text.back() == '.' && (text.size() < 2 || text[text.size() - 2] != '.'))
        text.pop_back();
    return text;
}

// Tenths of a second, without the locale's decimal separator.
std::string Seconds(std::chrono::milliseconds elapsed) {
    // Rounded to the nearest tenth: 12 345 ms gives (12345 + 50) / 100 = 123, so "12.3 s". 49 ms
    // gives "0.0 s", and a negative time is clamped to 0.
    const long long tenths = std::max<long long>(0, (elapsed.count() + 50) / 100);
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

std::string RunPart(const JournalRun& run, const std::vector<std::string>& passwords) {
    // Appended piece by piece: GCC 12 takes `"literal" + std::string&&` for an overlapping copy.
    std::string part = "\"";
    part += LogSafe(Masked(run.database, passwords), true);
    part += "\": ";
    if (!run.failure.empty()) {
        part += "failed: ";
        part += WithoutFullStop(LogSafe(Masked(run.failure, passwords), false));
    } else {
        const SizeFigures sizes = SizesFromLabel(run.sizesText);
        // Without an after figure the run reads "done", even when a before figure was found.
        part += sizes.after.empty() ? std::string("done")
                                    : sizes.before + " KB -> " + sizes.after + " KB";
    }
    return part + ", " + Seconds(run.elapsed);
}

std::string_view ModeName(JournalRecord::Mode mode) {
    switch (mode) {
    case JournalRecord::Mode::Interactive:
        return "interactive: ";
    case JournalRecord::Mode::Automatic:
        return "automatic: ";
    case JournalRecord::Mode::Unknown:
        break;
    }
    // Unknown mode gives no prefix, and the line starts with the first run.
    return "";
}

} // namespace

SizeFigures SizesFromLabel(std::string_view sizesText) {
    return {FigureAfter(sizesText, RunTexts::SizeBefore),
            FigureAfter(sizesText, RunTexts::SizeAfter)};
}

std::string JournalLine(const JournalRecord& record, std::string_view password) {
    // An empty password is skipped by Masked, so this overload then masks nothing.
    return JournalLine(record, std::vector<std::string>{std::string(password)});
}

std::string JournalLine(const JournalRecord& record, const std::vector<std::string>& passwords) {
    std::string line(ModeName(record.mode));
    std::string separator;
    for (const JournalRun& run : record.runs) {
        // The separator is empty before the first run and "; " before each later part, the note
        // included.
        line += separator + RunPart(run, passwords);
        separator = "; ";
    }
    // A note follows any runs. Only a record with neither runs nor a note says "no run".
    if (!record.note.empty())
        line += separator + WithoutFullStop(LogSafe(Masked(record.note, passwords), false));
    else if (record.runs.empty())
        line += "no run";
    return line + "; exit code " + std::to_string(record.exitCode);
}

} // namespace tarsel
