#include "MainWindow.h"

#include "ErrorTexts.h"
#include "FilenameEdit.h"
#include "MessageBoxes.h"
#include "Pictures.h"
#include "Placement.h"
#include "StatusLabel.h"
#include "Texts.h"
#include "services/Errors.h"
#include "services/ServiceComponents.h"
#include "services/StoredSettings.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QToolButton>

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

    setTabOrder(BazaEd, ArchiwBtn);
    setTabOrder(ArchiwBtn, KopiaCb);
    for (QWidget* w : {static_cast<QWidget*>(BazaEd), static_cast<QWidget*>(ArchiwBtn),
                       static_cast<QWidget*>(KopiaCb)})
        w->installEventFilter(this);
    BazaEd->setFocus(Qt::OtherFocusReason); // the first control to have the focus
}

void TfrmBackup::ArchiwBtnClick(QObject*) {
    lastOutcome_.reset();
    runInProgress_ = true;
    struct RunFlag {
        bool& flag;
        ~RunFlag() { flag = false; }
    } runFlag{runInProgress_};
    emit RunStarted();
    try {
        lastOutcome_ = ArchiwRun(*this, *IBBackupSrv, *IBRestoreSrv);
    } catch (const Exception& e) {
        emit RunEnded(QString::fromStdString(e.Message()));
        throw;
    } catch (const std::exception& e) {
        emit RunEnded(QString::fromUtf8(e.what()));
        throw;
    }
    emit RunEnded({});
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
    Boxes().Show(this, MessageBoxes::Kind::Error, ApplicationTitle, WindowErrorText(message));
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
