#include "RunClockEcho.h"

#include "window/MainWindow.h"
#include "window/StatusLabel.h"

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

std::string ProgressLine(std::optional<int> percent, const std::string& clock) {
    return percent ? std::to_string(*percent) + " %  " + clock : clock;
}

void EchoRunClock(TfrmBackup& window, bool terminal) {
    // The progress line now on the terminal; empty when none is.
    auto shown = std::make_shared<std::string>();
    auto clear = [shown] {
        if (!shown->empty())
            Write(ClearLine);
        shown->clear();
    };
    if (terminal) {
        for (StatusLabel* label : {window.Infolbl, window.BledyLbl, window.rozmlbl})
            QObject::connect(label, &StatusLabel::TextChanged, label, clear);
        QObject::connect(&window, &TfrmBackup::ProgressChanged, &window, [&window, shown] {
            if (!window.RunInProgress() || window.CzasLbl->Text().empty())
                return;
            const QProgressBar* bar = window.PostepBar;
            const std::string line =
                ProgressLine(bar->isTextVisible() ? std::optional<int>(bar->value()) : std::nullopt,
                             window.CzasLbl->Text());
            if (line == *shown)
                return;
            Write(ClearLine + line);
            *shown = line;
        });
    }
    QObject::connect(&window, &TfrmBackup::RunClockStopped, &window, [&window, clear] {
        clear();
        Write(window.CzasLbl->Text() + "\n");
    });
}

} // namespace tarsel
