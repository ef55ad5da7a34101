#pragma once

#include "defrag/Run.h"
#include "defrag/RunProgress.h"
#include "defrag/RunWindow.h"

#include <QElapsedTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QCheckBox;
class QEventLoop;
class QProgressBar;
class QPushButton;
class QTimer;
class QToolButton;

namespace tarsel {

class FilenameEdit;
class StatusLabel;
class TIBBackupService;
class TIBRestoreService;

// The program's one window: the database file name, the action button, the safety-copy option,
// the about button and the three labels through which a run reports. It owns the two service
// components; creating it loads the client library and raises EIBClientError when it can't.
class TfrmBackup : public QWidget, public RunWindow {
    Q_OBJECT
public:
    explicit TfrmBackup(QWidget* parent = nullptr);
    ~TfrmBackup() override;

    // Controls, named as the window has always named them.
    QPushButton* ArchiwBtn;
    StatusLabel* Label6;
    FilenameEdit* BazaEd;
    StatusLabel* BledyLbl;
    QCheckBox* KopiaCb;
    StatusLabel* Infolbl;
    StatusLabel* rozmlbl;
    QToolButton* aboutbtn;
    QProgressBar* PostepBar; // the progress of the phase in hand
    StatusLabel* CzasLbl;    // the run's elapsed time, and how it ended
    StatusLabel* UwagaLbl;   // a close asked for during a run
    StatusLabel* KopiaLbl;   // where the safety copy of the last run is
    // "zostało ok. 0:40" while a run can tell its time left, else empty; the bar shows it too.
    const std::string& TimeLeftText() const { return timeLeftText_; }
    std::unique_ptr<TIBBackupService> IBBackupSrv;
    std::unique_ptr<TIBRestoreService> IBRestoreSrv;

    // Handlers; none looks at its sender.
    // The run. Called directly (automatic mode) it lets errors pass to the caller.
    void ArchiwBtnClick(QObject* Sender);
    void BazaEdChange(QObject* Sender);
    void aboutbtnClick(QObject* Sender);
    void FormShow(QObject* Sender);

    // Shows the window modally and returns once it has been closed.
    void ShowModal();
    // Returns once the boxes the window's events opened have been closed: the window, shown or
    // not, goes only after the user has read them.
    void WaitForOpenBoxes();
    // How the last run ended; empty before the first run and after a run that raised an error.
    const std::optional<RunOutcome>& LastOutcome() const { return lastOutcome_; }
    bool RunInProgress() const { return runInProgress_; }

    // RunWindow
    std::string DatabaseFileName() override;
    bool CopyOptionTicked() override;
    bool MoveToNewFormat() override { return moveAsked_; }
    void SetActionEnabled(bool enabled) override;
    void SetInfo(const std::string& text) override;
    void SetErrors(const std::string& text) override;
    void SetSizes(const std::string& text) override;
    std::string Sizes() override;
    void SetBusyCursor(bool busy) override;
    void WaitForEvents(int milliseconds) override;
    void WakeUp() override;
    void CloseWindow() override;
    void SetProgress(std::optional<int> percent) override;

signals:
    void Closed();
    // The bar or the clock changed while a run works.
    void ProgressChanged();
    // A run that had started its work has ended; CzasLbl holds its elapsed time and how it ended.
    void RunClockStopped();
    // Around every run, the automatic one included; `errorText` is the message of the error that
    // ended the run, empty when it ended with an outcome.
    void RunStarted();
    void RunEnded(const QString& errorText);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void BuildControls();
    void BuildLayout();
    // Sizes that follow the font: the size label's room for the longest size text a run can
    // write, the clock's for its longest text, so that neither it nor the bar moves.
    void FitToFont();
    // After a change of the texts: the window takes the height its contents need at its width,
    // and gives back what a text that went away needed, unless the user chose its size.
    void FitToContents();
    // Empties what a run reports: the three labels, the bar, the clock and the copy's place.
    void ClearRunReport();
    // After a successful run with the option: where the safety copy is.
    void ShowSafetyCopy();
    void ShowElapsed(const char* note = "");
    // The time left after the bar's figure, or nothing; emits no signal of its own.
    void ShowTimeLeft(std::optional<int> seconds);
    // The window after a run: the field unlocked, the clock stopped with how the run ended.
    void EndRun(bool succeeded);
    // Runs a window event's work; an error that escapes it goes to the window error display, a
    // box that returns at once.
    void HandleEvent(const std::function<void()>& work);
    // Enter, Esc and F1 wherever the focus is; true when the key was taken.
    bool HandleWindowKey(QKeyEvent* event);
    void ActionButtonClicked();

    bool shownBefore_ = false;
    bool modal_ = false;
    bool runInProgress_ = false;
    bool moveAsked_ = false; // this run moves the database to Firebird 4's format
    bool closePending_ = false;
    bool busyCursor_ = false;
    std::optional<RunOutcome> lastOutcome_;
    QElapsedTimer runClock_;
    QTimer* clockTicker_ = nullptr;
    TimeLeftEstimate timeLeft_;
    std::string timeLeftText_;
    int fittedHeight_ = 0; // the height FitToContents gave the window last
    int chosenHeight_ = 0; // a height the user gave the window; 0 while there is none
    bool backFromMaximised_ = false;
    QRect sizeBeforeMaximised_; // the size and place to return to from maximised
    bool built_ = false;        // the controls exist (a font change can come before)
    // The wait in progress, so that another thread can end it; guarded by wakeMutex_.
    std::mutex wakeMutex_;
    QEventLoop* waitLoop_ = nullptr;
    bool wakePending_ = false;
};

// Asks the help system for help on a context. There is no help file, so it always raises
// EHelpSystemError "No context-sensitive help installed".
[[noreturn]] void ShowHelpContext(int context);

} // namespace tarsel
