#include "MainWindow.h"

#include "ErrorTexts.h"
#include "FilenameEdit.h"
#include "MessageBoxes.h"
#include "Pictures.h"
#include "Placement.h"
#include "StatusLabel.h"
#include "Texts.h"
#include "defrag/Globals.h"
#include "defrag/JobProgress.h"
#include "defrag/PlainErrors.h"
#include "safety/DiskFormatMove.h"
#include "safety/FileFunctions.h"
#include "safety/Names.h"
#include "services/Errors.h"
#include "services/ServiceComponents.h"
#include "services/StoredSettings.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFileInfo>
#include <QGridLayout>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyleOptionButton>
#include <QStyleOptionFocusRect>
#include <QStylePainter>
#include <QTimer>
#include <QToolButton>

#include <limits>

namespace tarsel {

namespace {

// The window's fonts are given in pixels at 96 dots per inch. Held as points, they grow with a
// larger font resolution (big fonts) as the message boxes' texts do.
QFont PixelFont(const char* family, int pixelHeight, bool bold = false, bool italic = false) {
    QFont font(family);
    font.setPointSizeF(pixelHeight * 72.0 / 96.0);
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

// Platforms without a window system (headless runs, offscreen tests) have no user to resize
// the window and warn at every size constraint handed to them.
bool TakesSizeConstraints() {
    const QString platform = QGuiApplication::platformName();
    return platform != "minimal" && platform != "offscreen";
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

// The default button is drawn alike with and without the focus in some styles: a focus frame
// inside its face shows when the keyboard is on it.
class ActionButton : public QPushButton {
public:
    using QPushButton::QPushButton;

protected:
    void paintEvent(QPaintEvent* event) override {
        QPushButton::paintEvent(event);
        if (!hasFocus())
            return;
        QStyleOptionButton button;
        initStyleOption(&button);
        QStyleOptionFocusRect frame;
        frame.QStyleOption::operator=(button);
        frame.rect = style()->subElementRect(QStyle::SE_PushButtonFocusRect, &button, this);
        frame.backgroundColor = palette().color(QPalette::Button);
        QStylePainter(this).drawPrimitive(QStyle::PE_FrameFocusRect, frame);
    }
};

constexpr int Margin = 16;
constexpr int ColumnGap = 23; // between the field and the button
constexpr int RowGap = 6;
constexpr QSize StoredSize(605, 224); // the window's size before anything asks for more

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

    aboutbtn = new QToolButton(this);
    aboutbtn->setObjectName("aboutbtn");
    aboutbtn->setMinimumSize(23, 22);
    aboutbtn->setText(AboutButtonCaption);
    aboutbtn->setFont(PixelFont("Times New Roman", 19, true, true));
    aboutbtn->setAutoRaise(true);
    aboutbtn->setFocusPolicy(Qt::TabFocus);
    aboutbtn->setToolTip(QString::fromUtf8(AboutButtonHint));
    aboutbtn->setAccessibleName(QString::fromUtf8(AboutButtonHint));
    connect(aboutbtn, &QToolButton::clicked, this,
            [this] { HandleEvent([this] { aboutbtnClick(aboutbtn); }); });

    Label6 = new StatusLabel(DatabaseCaption, this);
    Label6->setObjectName("Label6");

    BazaEd = new FilenameEdit(this);
    BazaEd->setObjectName("BazaEd");
    BazaEd->SetPreferredWidth(377);
    connect(BazaEd, &QLineEdit::textChanged, this, [this] { BazaEdChange(BazaEd); });

    ArchiwBtn = new ActionButton(QString::fromUtf8(ActionCaption), this);
    ArchiwBtn->setObjectName("ArchiwBtn");
    ArchiwBtn->setIcon(QPixmap::fromImage(ActionEmblem()));
    ArchiwBtn->setIconSize(QSize(18, 19));
    ArchiwBtn->setDefault(true);
    connect(ArchiwBtn, &QPushButton::clicked, this, &TfrmBackup::ActionButtonClicked);

    KopiaCb = new QCheckBox(QString::fromUtf8(CopyOptionCaption), this);
    KopiaCb->setObjectName("KopiaCb");

    rozmlbl = new StatusLabel(StoredStatusText, this);
    rozmlbl->setObjectName("rozmlbl");

    BledyLbl = new StatusLabel(StoredStatusText, this);
    BledyLbl->setObjectName("BledyLbl");
    BledyLbl->setFont(PixelFont("Tahoma", 12, true));
    QPalette red = BledyLbl->palette();
    red.setColor(QPalette::WindowText, Qt::red);
    BledyLbl->setPalette(red);

    Infolbl = new StatusLabel(StoredInfoText, this);
    Infolbl->setObjectName("Infolbl");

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
    KopiaLbl = new StatusLabel("", this);
    KopiaLbl->setObjectName("KopiaLbl");
    clockTicker_ = new QTimer(this);
    clockTicker_->setInterval(250); // the second turns at most a quarter second late
    connect(clockTicker_, &QTimer::timeout, this, [this] { ShowElapsed(); });
    for (StatusLabel* label : {BledyLbl, Infolbl, rozmlbl, UwagaLbl, KopiaLbl})
        label->SetWrapping(true);
    // The two notes take no room while they say nothing.
    for (StatusLabel* note : {UwagaLbl, KopiaLbl}) {
        note->hide();
        connect(note, &StatusLabel::TextChanged, this,
                [note](const QString& text) { note->setVisible(!text.isEmpty()); });
    }
    // A longer text pushes the rows below it down; the window grows, and shrinks back after.
    for (StatusLabel* label : {BledyLbl, Infolbl, rozmlbl, UwagaLbl, KopiaLbl})
        connect(label, &StatusLabel::TextChanged, this, [this] { FitToContents(); });
    BuildLayout();
    built_ = true;
    resize(StoredSize);
    fittedHeight_ = height();
    FitToFont();
    // The natural size: the stored one, or what the layout asks for when that is more.
    resize(std::max(StoredSize.width(), layout()->totalSizeHint().width()), height());
    FitToContents();

    // Reading order: the form first, the button that acts on it last.
    setTabOrder(BazaEd, BazaEd->BrowseButton());
    setTabOrder(BazaEd->BrowseButton(), aboutbtn);
    setTabOrder(aboutbtn, KopiaCb);
    setTabOrder(KopiaCb, ArchiwBtn);
    for (QWidget* w : {static_cast<QWidget*>(BazaEd), static_cast<QWidget*>(ArchiwBtn),
                       static_cast<QWidget*>(KopiaCb), static_cast<QWidget*>(aboutbtn),
                       static_cast<QWidget*>(BazaEd->BrowseButton())})
        w->installEventFilter(this);
    BazaEd->setFocus(Qt::OtherFocusReason); // the first control to have the focus
}

void TfrmBackup::BuildLayout() {
    auto* grid = new QGridLayout(this);
    if (!TakesSizeConstraints())
        grid->setSizeConstraint(QLayout::SetNoConstraint);
    grid->setContentsMargins(Margin, 8, Margin, Margin);
    grid->setHorizontalSpacing(ColumnGap);
    grid->setVerticalSpacing(RowGap);
    // The field and everything under it take the width; the button's column keeps its own.
    grid->setColumnStretch(0, 1);
    int row = 0;
    grid->addWidget(aboutbtn, row++, 0, Qt::AlignLeft | Qt::AlignTop);
    grid->addWidget(Label6, row++, 0, Qt::AlignLeft | Qt::AlignBottom);
    grid->addWidget(BazaEd, row, 0, Qt::AlignTop);
    grid->addWidget(ArchiwBtn, row++, 1, Qt::AlignLeft | Qt::AlignTop);
    grid->addWidget(KopiaCb, row, 0, Qt::AlignLeft | Qt::AlignTop);
    grid->addWidget(rozmlbl, row, 1, 2, 1);
    grid->addWidget(BledyLbl, ++row, 0);
    grid->addWidget(Infolbl, ++row, 0, 1, 2);
    grid->addWidget(KopiaLbl, ++row, 0, 1, 2);
    auto* progress = new QHBoxLayout;
    progress->setSpacing(RowGap);
    progress->addWidget(PostepBar, 1);
    progress->addWidget(CzasLbl, 0, Qt::AlignVCenter); // level with the bar's middle
    grid->addLayout(progress, ++row, 0, 1, 2);
    grid->addWidget(UwagaLbl, ++row, 0, 1, 2);
    grid->setRowStretch(++row, 1); // a window made higher keeps its rows together at the top
}

void TfrmBackup::FitToFont() {
    KopiaCb->setMinimumSize(AtLeast({97, 17}, KopiaCb->sizeHint()));
    ArchiwBtn->setMinimumSize(AtLeast({153, 30}, ArchiwBtn->sizeHint()));
    rozmlbl->SetPreferredWidth(rozmlbl->ExtentOf(LongestSizesText()).width());
    CzasLbl->setFixedWidth(CzasLbl->ExtentOf(LongestElapsedText()).width());
    FitToContents();
}

void TfrmBackup::FitToContents() {
    if (!built_)
        return;
    QLayout* grid = layout();
    grid->activate();
    const int needed = grid->totalHeightForWidth(width());
    // Maximised or full screen, the window manager decides and the layout fills what it gives.
    const bool managed = windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen);
    // A height that is not the one given here last was chosen by the user: the window keeps at
    // least that from now on. Just back from maximised, the height is the window manager's.
    if (!managed && height() != fittedHeight_ && !backFromMaximised_)
        chosenHeight_ = height();
    if (TakesSizeConstraints())
        setMinimumHeight(needed);
    if (managed)
        return;
    // Back from maximised, the window takes its size and place from before (changeEvent); a
    // resize now, at the maximised width, would keep that width. That resize calls us again.
    if (backFromMaximised_ && sizeBeforeMaximised_.isValid() &&
        width() != sizeBeforeMaximised_.width())
        return;
    backFromMaximised_ = false;
    fittedHeight_ = std::max(chosenHeight_ > 0 ? chosenHeight_ : StoredSize.height(), needed);
    // A run's texts come back as it goes: the room the last run's took stays until it has ended,
    // so that the window does not shrink and grow again under the user's eyes.
    if (runInProgress_)
        fittedHeight_ = std::max(fittedHeight_, height());
    if (fittedHeight_ != height())
        resize(width(), fittedHeight_);
}

void TfrmBackup::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // A new width wraps the texts anew: the height they need follows once the resize is done.
    if (built_ && event->size().width() != event->oldSize().width())
        QMetaObject::invokeMethod(this, &TfrmBackup::FitToContents, Qt::QueuedConnection);
}

void TfrmBackup::ClearRunReport() {
    FormShow(this);
    KopiaLbl->SetText("");
    CzasLbl->SetText("");
    PostepBar->setRange(0, 100);
    PostepBar->setValue(0);
    PostepBar->setTextVisible(false);
}

void TfrmBackup::ArchiwBtnClick(QObject*) {
    lastOutcome_.reset();
    runInProgress_ = true;
    // Nothing of an earlier run stays beside what this one reports.
    ClearRunReport();
    BazaEd->SetLocked(true);
    // The run reads the option once; a box that could still change would mislead.
    KopiaCb->setEnabled(false);
    const bool copying = KopiaCb->isChecked();
    bool succeeded = false;
    struct RunEnd {
        TfrmBackup& window;
        const bool& succeeded;
        ~RunEnd() { window.EndRun(succeeded); }
    } runEnd{*this, succeeded};
    emit RunStarted();
    try {
        moveAsked_ = MoveFormat;
        lastOutcome_ = ArchiwRun(*this, *IBBackupSrv, *IBRestoreSrv);
        // A Firebird 3 database that Firebird 4 can't open: the move to its format is offered
        // where the refusal stands, and done only on the user's word (never in /A's run).
        if (lastOutcome_->moveOffered && !AutoStart &&
            Boxes().Ask(this, MoveFormatCaption, MoveQuestionText(DatabaseFileName()))) {
            moveAsked_ = true;
            ClearRunReport();
            lastOutcome_ = ArchiwRun(*this, *IBBackupSrv, *IBRestoreSrv);
        }
        moveAsked_ = false;
        succeeded = lastOutcome_->kind == RunOutcome::Kind::Succeeded;
        // A move keeps the original as the safety copy, with or without the option.
        if (succeeded && (copying || lastOutcome_->moved))
            ShowSafetyCopy();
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
    FitToContents(); // what the run's last texts need, and no more
    BazaEd->SetLocked(false);
    KopiaCb->setEnabled(true);
    BazaEd->setFocus(Qt::OtherFocusReason); // ready for the next name
    if (!clockTicker_->isActive())
        return; // the run ended before it started its work
    clockTicker_->stop();
    ShowTimeLeft(std::nullopt);
    // A moving bar would say that something still goes on, and "0 %" that nothing was done: a
    // run stopped in a phase without a figure leaves an empty bar; one with a figure, that figure.
    if (PostepBar->maximum() == 0) {
        SetProgress(0);
        PostepBar->setTextVisible(false);
    }
    ShowElapsed(succeeded ? RunSucceededNote : RunStoppedNote);
    UwagaLbl->SetText("");
    emit RunClockStopped();
}

void TfrmBackup::ShowSafetyCopy() {
    // A successful run with the option made its copy; the full path, with its ampersands shown.
    QString path = QFileInfo(QString::fromStdString(CopyFileName)).absoluteFilePath();
    path.replace("&", "&&");
    KopiaLbl->SetText(SafetyCopyIs + path.toStdString());
}

void TfrmBackup::ShowElapsed(const char* note) {
    const qint64 milliseconds = runClock_.elapsed();
    const auto elapsed = std::chrono::seconds(milliseconds / 1000);
    CzasLbl->SetText(ElapsedCaption + ElapsedText(elapsed) + note);
    const bool figure = clockTicker_->isActive() && PostepBar->isTextVisible();
    ShowTimeLeft(timeLeft_.Update(static_cast<double>(milliseconds) / 1000,
                                  figure ? std::optional<int>(PostepBar->value()) : std::nullopt));
    emit ProgressChanged();
}

void TfrmBackup::ShowTimeLeft(std::optional<int> seconds) {
    timeLeftText_ = seconds ? TimeLeftCaption + ElapsedText(std::chrono::seconds(*seconds)) : "";
    PostepBar->setFormat(
        QString::fromUtf8(timeLeftText_.empty() ? "%p %" : "%p %, " + timeLeftText_));
}

void TfrmBackup::SetProgress(std::optional<int> percent) {
    if (percent) {
        PostepBar->setRange(0, 100);
        PostepBar->setValue(*percent);
    } else {
        PostepBar->setRange(0, 0); // moving, without a figure
    }
    PostepBar->setTextVisible(percent.has_value());
    // A phase without a figure, or one whose work is done, has no time left to tell.
    if (!percent || *percent >= 100)
        ShowTimeLeft(std::nullopt);
    emit ProgressChanged();
}

void TfrmBackup::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange && built_)
        FitToFont();
    // Back from maximised: the height the contents need now, not the one they needed then.
    if (event->type() == QEvent::WindowStateChange && built_) {
        const auto managed = Qt::WindowMaximized | Qt::WindowFullScreen;
        const bool wasManaged = static_cast<QWindowStateChangeEvent*>(event)->oldState() & managed;
        // The size and place the user gave the window, as any window returns to them.
        if (!wasManaged && (windowState() & managed))
            sizeBeforeMaximised_ = geometry();
        if (wasManaged && !(windowState() & managed)) {
            backFromMaximised_ = true;
            if (sizeBeforeMaximised_.isValid())
                QMetaObject::invokeMethod(
                    this, [this] { setGeometry(sizeBeforeMaximised_); }, Qt::QueuedConnection);
        }
        QMetaObject::invokeMethod(this, &TfrmBackup::FitToContents, Qt::QueuedConnection);
    }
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
    ClearRunReport();
}

void TfrmBackup::aboutbtnClick(QObject*) {
    Boxes().Open(this, MessageBoxes::Kind::Plain, AboutCaption, AboutText);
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

void TfrmBackup::WaitForOpenBoxes() {
    while (BoxOpenOn(this))
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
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
    Boxes().Open(this, MessageBoxes::Kind::Error, ApplicationTitle,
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
    if (event->type() != QEvent::KeyPress)
        return QWidget::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    // Enter on one of the two small buttons presses that button, not the default one.
    if (auto* small = qobject_cast<QToolButton*>(watched);
        small && IsEnterKey(key) && !(key->modifiers() & ~Qt::KeypadModifier)) {
        small->click();
        return true;
    }
    if (HandleWindowKey(key))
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
        timeLeft_ = {};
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
