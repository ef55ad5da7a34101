#pragma once

#include <optional>
#include <string>

namespace tarsel {

class TfrmBackup;

// Without a display: once a run that started its work has ended, its elapsed time and how it
// ended is the last line on standard output. When standard output is a terminal, the phase's
// percent and the clock also stand on one line rewritten in place, which each label line clears
// first; into a file or a pipe no progress line is ever written. Connect before the label echo.
void EchoRunClock(TfrmBackup& window, bool terminal);

// The line rewritten in place: the percent when there is one, then the clock.
std::string ProgressLine(std::optional<int> percent, const std::string& clock);

} // namespace tarsel
