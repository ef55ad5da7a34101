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
    auto lineShown = std::make_shared<bool>(false);
    auto clear = [lineShown] {
        if (*lineShown)
            Write(ClearLine);
        *lineShown = false;
    };
    if (terminal) {
        for (StatusLabel* label : {window.Infolbl, window.BledyLbl, window.rozmlbl})
            QObject::connect(label, &StatusLabel::TextChanged, label, clear);
        QObject::connect(&window, &TfrmBackup::ProgressChanged, &window, [&window, lineShown] {
            if (!window.RunInProgress() || window.CzasLbl->Text().empty())
                return;
            const QProgressBar* bar = window.PostepBar;
            const std::optional<int> percent =
                bar->isTextVisible() ? std::optional<int>(bar->value()) : std::nullopt;
            Write(ClearLine + ProgressLine(percent, window.CzasLbl->Text()));
            *lineShown = true;
        });
    }
    QObject::connect(&window, &TfrmBackup::RunEnded, &window, [&window, clear] {
        clear();
        Write(window.CzasLbl->Text() + "\n");
    });
}

} // namespace tarsel
