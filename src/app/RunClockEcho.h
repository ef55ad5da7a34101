#pragma once

#include <optional>
#include <string>

namespace tarsel {

class TfrmBackup;

// Without a display: once a run that started its work has ended, its elapsed time and how it
// ended is the last line on standard output. When standard output is a terminal, the phase's
// percent, the clock and the time left also stand on one line rewritten in place, which each
// label line clears first; into a file or a pipe (a journal, a log) the same line is written as
// a line of its own now and then (ProgressLineDue). Connect before the label echo.
void EchoRunClock(TfrmBackup& window, bool terminal);

// The progress line: the percent when there is one, then the clock, then the time left if told.
std::string ProgressLine(std::optional<int> percent, const std::string& clock,
                         const std::string& timeLeft = {});

// Into a file or a pipe: whether a progress line is due, given the last one written (its percent
// and when, in seconds since the run's start; nothing written yet is a line at 0 s without a
// figure). One at every tenth the figure passes, and one every ProgressLinePeriod seconds while
// it stands or in a phase without one; a figure below the last line's begins a new phase.
inline constexpr double ProgressLinePeriod = 30;
bool ProgressLineDue(std::optional<int> lastPercent, double lastAt, std::optional<int> percent,
                     double now);

} // namespace tarsel
