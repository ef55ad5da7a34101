#pragma once

// The text of the one line that every run of the program leaves in the system log: which
// database, what became of it, how long it took and the exit code. Pure, so that its cases are
// a table.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tarsel {

// One press of the action button (or the automatic run).
struct JournalRun {
    std::string database;
    std::string sizesText; // the window's size label as the run left it
    std::string failure;   // the failure text or the error's message; empty after a success
    std::chrono::milliseconds elapsed{0};
};

struct JournalRecord {
    enum class Mode { Unknown, Interactive, Automatic };
    Mode mode = Mode::Unknown;
    std::vector<JournalRun> runs;
    std::string note; // what ended the program outside any run: no display, an error, a signal
    int exitCode = 0;
};

// The size figures of the window's size label ("1 234" before, "800" after); empty when the
// label does not hold that size.
struct SizeFigures {
    std::string before, after;
};
SizeFigures SizesFromLabel(std::string_view sizesText);

// The line: `automatic: "/srv/baza.fdb": 1 234 KB -> 800 KB, 12.3 s; exit code 0`. Line breaks
// become blanks, other control characters and bytes that are no UTF-8 become \xNN, so that a file
// name can neither split the line nor forge another one. Every occurrence of a non-empty
// `password` in the database names and texts becomes "***"; of each of `passwords` likewise.
std::string JournalLine(const JournalRecord& record, std::string_view password);
std::string JournalLine(const JournalRecord& record, const std::vector<std::string>& passwords);

} // namespace tarsel
