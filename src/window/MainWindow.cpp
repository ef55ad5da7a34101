#include "MainWindow.h"

#include "ErrorTexts.h"
#include "FilenameEdit.h"
#include "MessageBoxes.h"
#include "Pictures.h"
#include "Placement.h"
#include "StatusLabel.h"
#include "Texts.h"
#include "defrag/FileFunctions.h"
#include "defrag/JobProgress.h"
#include "defrag/Names.h"
#include "defrag/PlainErrors.h"
#include "services/Errors.h"
#include "services/ServiceComponents.h"
#include "services/StoredSettings.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QToolButton>

#include <limits>

namespace tarsel {

namespace {

QFont PixelFont(const char* family, int pixelHeight, bool bold = false, bool italic = false) {
    QFont font(family);
    font.setPixelSize(pixelHeight);
    font.setBold(bold);
    font.setItalic(italic);
    return font;
}

QRect DesktopRectangle() {
    QRect desktop;
    for (const QScreen* screen : QGuiApplication::screens())
        desktop |= screen->geometry();
    return desktop;
}

bool IsEnterKey(const QKeyEvent* key) {
    return key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
}

// What the size label holds after a run on the largest file a 64-bit size can describe.
std::string LongestSizesText() {
    const std::string figure = SizeFigureText(std::numeric_limits<std::int64_t>::max());
    return std::string(RunTexts::SizeBefore) + figure + std::string(RunTexts::KB) +
           std::string(RunTexts::SizeAfter) + figure + std::string(RunTexts::KB);
}

// The widest clock text: nine hours and more, and the longer ending.
std::string LongestElapsedText() {
    return std::string(ElapsedCaption) + "88:88:88" + RunStoppedNote;
}

constexpr int Margin = 16;
constexpr int RowGap = 8;

QSize AtLeast(QSize stored, QSize needed) {
    return stored.expandedTo(needed);
}

} // namespace

void ShowHelpContext(int) {
    throw EHelpSystemError(NoHelpMessage);
}

TfrmBackup::TfrmBackup(QWidget* parent)
    : QWidget(parent), IBBackupSrv(std::make_unique<TIBBackupService>()),
      IBRestoreSrv(std::make_unique<TIBRestoreService>()) {
    ConfigureBackupService(*IBBackupSrv);
    ConfigureRestoreService(*IBRestoreSrv);
    BuildControls();
}

TfrmBackup::~TfrmBackup() {
    if (busyCursor_)
        QApplication::restoreOverrideCursor();
}

void TfrmBackup::BuildControls() {
    setObjectName("frmBackup");
    setWindowTitle(QString::fromUtf8(WindowTitle));
    setWindowIcon(AppIcon());
    setFont(PixelFont("Tahoma", 12));
    setBackgroundRole(QPalette::Button); // the button-face colour
    setAutoFillBackground(true);
    resize(605, 224);

    aboutbtn = new QToolButton(this);
    aboutbtn->setObjectName("aboutbtn");
    aboutbtn->setGeometry(16, 8, 23, 22);
    aboutbtn->setText(AboutButtonCaption);
    aboutbtn->setFont(PixelFont("Times New Roman", 19, true, true));
    aboutbtn->setAutoRaise(true);
    aboutbtn->setFocusPolicy(Qt::NoFocus);
    // The hint stays a name for assistive tools: hints are off for the whole window.
    aboutbtn->setAccessibleName(AboutButtonHint);
    connect(aboutbtn, &QToolButton::clicked, this,
            [this] { HandleEvent([this] { aboutbtnClick(aboutbtn); }); });

    Label6 = new StatusLabel(DatabaseCaption, this);
    Label6->setObjectName("Label6");
    Label6->move(16, 49);

    BazaEd = new FilenameEdit(this);
    BazaEd->setObjectName("BazaEd");
    BazaEd->setGeometry(16, 66, 377, 22);
    connect(BazaEd, &QLineEdit::textChanged, this, [this] { BazaEdChange(BazaEd); });

    ArchiwBtn = new QPushButton(QString::fromUtf8(ActionCaption), this);
    ArchiwBtn->setObjectName("ArchiwBtn");
    ArchiwBtn->setGeometry(416, 66, 153, 30);
    ArchiwBtn->setIcon(QPixmap::fromImage(ActionEmblem()));
    ArchiwBtn->setIconSize(QSize(18, 19));
    ArchiwBtn->setDefault(true);
    connect(ArchiwBtn, &QPushButton::clicked, this, &TfrmBackup::ActionButtonClicked);

    KopiaCb = new QCheckBox(QString::fromUtf8(CopyOptionCaption), this);
    KopiaCb->setObjectName("KopiaCb");
    KopiaCb->setGeometry(16, 112, 97, 17);

    rozmlbl = new StatusLabel(StoredStatusText, this);
    rozmlbl->setObjectName("rozmlbl");
    rozmlbl->move(416, 128);

    BledyLbl = new StatusLabel(StoredStatusText, this);
    BledyLbl->setObjectName("BledyLbl");
    BledyLbl->setFont(PixelFont("Tahoma", 12, true));
    QPalette red = BledyLbl->palette();
    red.setColor(QPalette::WindowText, Qt::red);
    BledyLbl->setPalette(red);
    BledyLbl->move(16, 143);

    Infolbl = new StatusLabel(StoredInfoText, this);
    Infolbl->setObjectName("Infolbl");
    Infolbl->move(16, 185);

    PostepBar = new QProgressBar(this);
    PostepBar->setObjectName("PostepBar");
    PostepBar->setRange(0, 100);
    PostepBar->setValue(0);
    PostepBar->setFormat("%p %");
    PostepBar->setTextVisible(false);

    CzasLbl = new StatusLabel("", this);
    CzasLbl->setObjectName("CzasLbl");
    UwagaLbl = new StatusLabel("", this);
    UwagaLbl->setObjectName("UwagaLbl");
    clockTicker_ = new QTimer(this);
    clockTicker_->setInterval(250); // the second turns at most a quarter second late
    connect(clockTicker_, &QTimer::timeout, this, [this] { ShowElapsed(); });
    // Labels grow downwards: the rows below them move down with them.
    for (StatusLabel* label : {BledyLbl, Infolbl, rozmlbl})
        connect(label, &StatusLabel::TextChanged, this, [this] { ArrangeRows(); });
    built_ = true;
    FitToFont();

    setTabOrder(BazaEd, ArchiwBtn);
    setTabOrder(ArchiwBtn, KopiaCb);
    for (QWidget* w : {static_cast<QWidget*>(BazaEd), static_cast<QWidget*>(ArchiwBtn),
                       static_cast<QWidget*>(KopiaCb)})
        w->installEventFilter(this);
    BazaEd->setFocus(Qt::OtherFocusReason); // the first control to have the focus
}

void TfrmBackup::FitToFont() {
    KopiaCb->resize(AtLeast({97, 17}, KopiaCb->sizeHint()));
    ArchiwBtn->resize(AtLeast({153, 30}, ArchiwBtn->sizeHint()));
    BazaEd->resize(AtLeast({377, 22}, {377, BazaEd->sizeHint().height()}));
    const int sizesRight = rozmlbl->x() + rozmlbl->ExtentOf(LongestSizesText()).width();
    minimumWidth_ = std::max({605, sizesRight + Margin, ArchiwBtn->geometry().right() + Margin,
                              BazaEd->geometry().right() + Margin});
    CzasLbl->resize(CzasLbl->ExtentOf(LongestElapsedText()));
    ArrangeRows();
    resize(std::max(width(), minimumWidth_), std::max(height(), minimumHeight()));
}

void TfrmBackup::ArrangeRows() {
    const int infoTop = std::max(
        {185, BledyLbl->geometry().bottom() + RowGap, rozmlbl->geometry().bottom() + RowGap});
    Infolbl->move(Margin, infoTop);
    const int barTop = Infolbl->geometry().bottom() + RowGap;
    const int barHeight = std::max(PostepBar->sizeHint().height(), CzasLbl->height());
    const int barWidth = std::max(width(), minimumWidth_) - 2 * Margin - CzasLbl->width() - RowGap;
    PostepBar->setGeometry(Margin, barTop, barWidth, barHeight);
    CzasLbl->move(PostepBar->geometry().right() + 1 + RowGap,
                  barTop + (barHeight - CzasLbl->height()) / 2);
    UwagaLbl->move(Margin, barTop + barHeight + RowGap);
    const int neededHeight = std::max(224, UwagaLbl->geometry().bottom() + 1 + RowGap);
    setMinimumSize(minimumWidth_, neededHeight);
    if (height() < neededHeight)
        resize(width(), neededHeight);
}

void TfrmBackup::ArchiwBtnClick(QObject*) {
    lastOutcome_.reset();
    runInProgress_ = true;
    BazaEd->SetLocked(true);
    bool succeeded = false;
    struct RunEnd {
        TfrmBackup& window;
        const bool& succeeded;
        ~RunEnd() { window.EndRun(succeeded); }
    } runEnd{*this, succeeded};
    emit RunStarted();
    try {
        lastOutcome_ = ArchiwRun(*this, *IBBackupSrv, *IBRestoreSrv);
        succeeded = lastOutcome_->kind == RunOutcome::Kind::Succeeded;
    } catch (const Exception& error) {
        // The error box may wait for the user: the window says at once that the run is over.
        SetInfo(RunBrokenByError);
        if (const auto cause = PlainCause(error.Message(), GetTempDir()))
            SetErrors(*cause);
        emit RunEnded(QString::fromStdString(error.Message()));
        throw;
    } catch (const std::exception& error) {
        SetInfo(RunBrokenByError);
        emit RunEnded(QString::fromUtf8(error.what()));
        throw;
    }
    emit RunEnded({});
}

void TfrmBackup::EndRun(bool succeeded) {
    runInProgress_ = false;
    BazaEd->SetLocked(false);
    if (!clockTicker_->isActive())
        return; // the run ended before it started its work
    clockTicker_->stop();
    if (PostepBar->maximum() == 0) // a moving bar would say that something still goes on
        SetProgress(0);
    ShowElapsed(succeeded ? RunSucceededNote : RunStoppedNote);
    UwagaLbl->SetText("");
    emit RunClockStopped();
}

void TfrmBackup::ShowElapsed(const char* note) {
    const auto elapsed = std::chrono::seconds(runClock_.elapsed() / 1000);
    CzasLbl->SetText(ElapsedCaption + ElapsedText(elapsed) + note);
    emit ProgressChanged();
}

void TfrmBackup::SetProgress(std::optional<int> percent) {
    if (percent) {
        PostepBar->setRange(0, 100);
        PostepBar->setValue(*percent);
    } else {
        PostepBar->setRange(0, 0); // moving, without a figure
    }
    PostepBar->setTextVisible(percent.has_value());
    emit ProgressChanged();
}

void TfrmBackup::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange && built_)
        FitToFont();
    QWidget::changeEvent(event);
}

void TfrmBackup::ActionButtonClicked() {
    HandleEvent([this] { ArchiwBtnClick(ArchiwBtn); });
    // A close asked for during the run takes effect now that it has returned.
    if (closePending_ && !runInProgress_) {
        closePending_ = false;
        close();
    }
}

void TfrmBackup::BazaEdChange(QObject*) {
    FormShow(this);
}

void TfrmBackup::aboutbtnClick(QObject*) {
    Boxes().Show(this, MessageBoxes::Kind::Plain, AboutCaption, AboutText);
}

void TfrmBackup::FormShow(QObject*) {
    BledyLbl->SetText("");
    Infolbl->SetText("");
    rozmlbl->SetText("");
}

void TfrmBackup::ShowModal() {
    QEventLoop loop;
    const auto closed = connect(this, &TfrmBackup::Closed, &loop, &QEventLoop::quit);
    const auto quitting = connect(qApp, &QCoreApplication::aboutToQuit, &loop, &QEventLoop::quit);
    modal_ = true;
    setWindowModality(Qt::ApplicationModal);
    show();
    if (isVisible())
        loop.exec();
    modal_ = false;
    disconnect(closed);
    disconnect(quitting);
}

void TfrmBackup::HandleEvent(const std::function<void()>& work) {
    std::string message;
    try {
        work();
        return;
    } catch (const Exception& e) {
        message = e.Message();
    } catch (const std::exception& e) {
        message = e.what();
    }
    Boxes().Show(this, MessageBoxes::Kind::Error, ApplicationTitle,
                 WindowErrorText(WithPlainCause(message, GetTempDir())));
}

bool TfrmBackup::HandleWindowKey(QKeyEvent* key) {
    if (key->modifiers() & ~Qt::KeypadModifier)
        return false;
    if (IsEnterKey(key)) {
        // Enter presses the default button wherever the focus is; a disabled one ignores it.
        if (ArchiwBtn->isEnabled())
            ArchiwBtn->click();
        return true;
    }
    if (key->key() == Qt::Key_Escape)
        return true; // nothing in the window closes on Esc
    if (key->key() == Qt::Key_F1) {
        HandleEvent([] { ShowHelpContext(WindowHelpContext); });
        return true;
    }
    return false;
}

bool TfrmBackup::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && HandleWindowKey(static_cast<QKeyEvent*>(event)))
        return true;
    return QWidget::eventFilter(watched, event);
}

void TfrmBackup::keyPressEvent(QKeyEvent* event) {
    if (!HandleWindowKey(event))
        QWidget::keyPressEvent(event);
}

void TfrmBackup::showEvent(QShowEvent* event) {
    if (!event->spontaneous()) {
        FormShow(this);
        if (!shownBefore_)
            move(CentredPosition(DesktopRectangle(), frameGeometry().size()));
        shownBefore_ = true;
    }
    QWidget::showEvent(event);
}

void TfrmBackup::closeEvent(QCloseEvent* event) {
    if (modal_ && runInProgress_) {
        // The run is not stopped; the window closes as soon as it returns.
        closePending_ = true;
        UwagaLbl->SetText(CloseAfterRun);
        event->ignore();
        return;
    }
    event->accept();
    emit Closed();
}

std::string TfrmBackup::DatabaseFileName() {
    return BazaEd->FileName();
}
bool TfrmBackup::CopyOptionTicked() {
    return KopiaCb->isChecked();
}
void TfrmBackup::SetActionEnabled(bool enabled) {
    ArchiwBtn->setEnabled(enabled);
    if (!enabled && runInProgress_ && !clockTicker_->isActive()) {
        // The run has begun its work: a fresh bar and clock.
        SetProgress(0);
        PostepBar->setTextVisible(false);
        runClock_.start();
        clockTicker_->start();
        ShowElapsed();
    }
}
void TfrmBackup::SetInfo(const std::string& text) {
    Infolbl->SetText(text);
}
void TfrmBackup::SetErrors(const std::string& text) {
    BledyLbl->SetText(text);
}
void TfrmBackup::SetSizes(const std::string& text) {
    rozmlbl->SetText(text);
}
std::string TfrmBackup::Sizes() {
    return rozmlbl->Text();
}

void TfrmBackup::SetBusyCursor(bool busy) {
    if (busy == busyCursor_)
        return;
    busyCursor_ = busy;
    if (busy)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QApplication::restoreOverrideCursor();
}

void TfrmBackup::WaitForEvents(int milliseconds) {
    // Sleeps in the event loop: the window stays responsive and no core is kept busy.
    QEventLoop loop;
    {
        std::lock_guard guard(wakeMutex_);
        if (wakePending_) {
            wakePending_ = false;
            QCoreApplication::processEvents();
            return;
        }
        waitLoop_ = &loop;
    }
    QTimer::singleShot(std::max(0, milliseconds), &loop, &QEventLoop::quit);
    loop.exec();
    std::lock_guard guard(wakeMutex_);
    waitLoop_ = nullptr;
    wakePending_ = false;
}

void TfrmBackup::WakeUp() {
    std::lock_guard guard(wakeMutex_);
    if (waitLoop_ != nullptr)
        QMetaObject::invokeMethod(waitLoop_, &QEventLoop::quit, Qt::QueuedConnection);
    else
        wakePending_ = true;
}

void TfrmBackup::CloseWindow() {
    close();
}

} // namespace tarsel
