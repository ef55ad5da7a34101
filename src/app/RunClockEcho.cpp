/*
 * Echoes a headless run's progress on standard output, driven by the window's ProgressChanged and
 * RunClockStopped signals. On a terminal, one shared string remembers the line now shown, so that
 * a label change or the run's end erases it before anything else is written. Into a file or pipe,
 * a shared record of the last written percent and time lets ProgressLineDue thin the lines out.
 * Each write is flushed at once, so a reader sees each line as soon as it is written.
 */
#include "RunClockEcho.h"

#include "window/MainWindow.h"
#include "window/StatusLabel.h"

#include <QElapsedTimer>
#include <QProgressBar>

#include <cstdio>
#include <memory>

namespace tarsel {

namespace {

constexpr const char* ClearLine = "\r\033[K";

void Write(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

} // namespace

std::string ProgressLine(std::optional<int> percent, const std::string& clock,
                         const std::string& timeLeft) {
    // Percent 42, clock "0:13" and time left "2:00" give "42 %  0:13, 2:00".
    std::string line = percent ? std::to_string(*percent) + " %  " + clock : clock;
    if (!timeLeft.empty())
        line += ", " + timeLeft;
    return line;
}

bool ProgressLineDue(std::optional<int> lastPercent, double lastAt, std::optional<int> percent,
                     double now) {
    // A figure below the last line's is a new phase's: its tenths count from the start again.
    const int before = lastPercent && percent && *lastPercent <= *percent ? *lastPercent : 0;
    // Last 45 and now 52: the tenths go from 4 to 5, so a line is due at once. Last 80 and now 5:
    // before is 0 and 0 > 0 fails, so only the period can make a line due.
    if (percent && *percent / 10 > before / 10)
        return true;
    return now - lastAt >= ProgressLinePeriod;
}

void EchoRunClock(TfrmBackup& window, bool terminal) {
    // The progress line now on the terminal; empty when none is.
    auto shown = std::make_shared<std::string>();
    // Shared by the label connections and the stop handler, so whichever runs first erases the
    // line and the others find nothing to erase.
    auto clear = [shown] {
        if (!shown->empty())
            Write(ClearLine);
        shown->clear();
    };
    const auto percentShown = [&window] {
        const QProgressBar* bar = window.PostepBar;
        // Hidden bar text means the phase has no figure, so the line carries no percent.
        return bar->isTextVisible() ? std::optional<int>(bar->value()) : std::nullopt;
    };
    if (terminal) {
        for (StatusLabel* label : {window.Infolbl, window.BledyLbl, window.rozmlbl})
            QObject::connect(label, &StatusLabel::TextChanged, label, clear);
        QObject::connect(
            &window, &TfrmBackup::ProgressChanged, &window, [&window, shown, percentShown] {
                if (!window.RunInProgress() || window.CzasLbl->Text().empty())
                    return;
                const std::string line =
                    ProgressLine(percentShown(), window.CzasLbl->Text(), window.TimeLeftText());
                // An unchanged line is not rewritten, sparing the terminal a redraw on every
                // signal.
                if (line == *shown)
                    return;
                Write(ClearLine + line);
                *shown = line;
            });
    } else {
        // The last line written: its figure and when, on the run's own clock.
        struct Written {
            std::optional<int> percent;
            double at = 0;
            std::optional<QElapsedTimer> clock; // from the run's first clock text
        };
        auto written = std::make_shared<Written>();
        QObject::connect(
            &window, &TfrmBackup::ProgressChanged, &window, [&window, written, percentShown] {
                if (!window.RunInProgress() || window.CzasLbl->Text().empty()) {
                    *written = {};
                    return;
                }
                if (!written->clock) {
                    written->clock.emplace();
                    written->clock->start();
                }
                // Milliseconds become seconds, the unit ProgressLinePeriod counts in.
                const double now = static_cast<double>(written->clock->elapsed()) / 1000;
                const std::optional<int> percent = percentShown();
                if (!ProgressLineDue(written->percent, written->at, percent, now))
                    return;
                Write(ProgressLine(percent, window.CzasLbl->Text(), window.TimeLeftText()) + "\n");
                // A phase without a figure keeps the last figure, so a later lower figure still
                // counts as a new phase.
                written->percent = percent ? percent : written->percent;
                written->at = now;
            });
    }
    // Connected in both modes: any line in place is erased first, then the final clock text stands
    // on its own line.
    QObject::connect(&window, &TfrmBackup::RunClockStopped, &window, [&window, clear] {
        clear();
        Write(window.CzasLbl->Text() + "\n");
    });
}

} // namespace tarsel
