// The window at the scale factor that QT_SCALE_FACTOR sets for this process, on the platform that
// QT_QPA_PLATFORM names (CTest runs it at 1, 1.5 and 2, offscreen and on an X server of its own):
// after a success, after a long refusal and with every failure text the window shows, each
// label's text fits inside the label and the label inside the window, and no two visible controls
// overlap. Screenshots of each state go to the build's screenshot folder.

#include "Recorders.h"
#include "defrag/PlainErrors.h"
#include "safety/DatabaseRefusals.h"
#include "safety/DatabaseSwap.h"
#include "safety/Names.h"
#include "safety/SwapPreflight.h"
#include "support/Isql.h"
#include "support/TempFolder.h"
#include "window/FileDialog.h"
#include "window/FilenameEdit.h"
#include "window/MainWindow.h"
#include "window/StatusLabel.h"
#include "window/Texts.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>

#include <filesystem>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

using namespace tarsel;
using tarsel::test::CreateSmallDatabase;
using tarsel::test::TempFolder;

namespace {

std::string ScaleFactor() {
    const char* factor = std::getenv("QT_SCALE_FACTOR");
    const char* fontDpi = std::getenv("QT_FONT_DPI");
    return std::string(factor && *factor ? factor : "1") +
           (fontDpi && *fontDpi ? std::string("-font-dpi-") + fontDpi : "");
}

std::string Where(const std::string& state) {
    return state + ", scale " + ScaleFactor() + ", " +
           QGuiApplication::platformName().toStdString();
}

std::string Name(const QWidget* widget) {
    return widget->objectName().toStdString();
}

// Every visible control of the window inside it and clear of every other; every label's text
// inside its label; every button and the check box at least as large as its text needs.
void ExpectTidy(const TfrmBackup& window, const std::string& state) {
    SCOPED_TRACE(Where(state));
    std::vector<const QWidget*> shown;
    for (const QWidget* child : window.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (!child->isWindow() && child->isVisibleTo(&window))
            shown.push_back(child);
    ASSERT_GE(shown.size(), 10u);
    for (const QWidget* control : shown) {
        EXPECT_TRUE(window.rect().contains(control->geometry()))
            << Name(control) << " at " << control->x() << "," << control->y() << " size "
            << control->width() << "x" << control->height() << " in a window " << window.width()
            << "x" << window.height();
        if (const auto* label = qobject_cast<const StatusLabel*>(control)) {
            const QSize text = label->ExtentAt(label->width());
            EXPECT_LE(text.width(), label->width()) << Name(label) << ": " << label->Text();
            EXPECT_LE(text.height(), label->height()) << Name(label) << ": " << label->Text();
        } else if (qobject_cast<const QPushButton*>(control) ||
                   qobject_cast<const QCheckBox*>(control)) {
            EXPECT_GE(control->width(), control->sizeHint().width()) << Name(control);
            EXPECT_GE(control->height(), control->sizeHint().height()) << Name(control);
        } else {
            EXPECT_GE(control->width(), control->minimumSizeHint().width()) << Name(control);
            EXPECT_GE(control->height(), control->minimumSizeHint().height()) << Name(control);
        }
    }
    for (std::size_t i = 0; i < shown.size(); ++i)
        for (std::size_t j = i + 1; j < shown.size(); ++j)
            EXPECT_FALSE(shown[i]->geometry().intersects(shown[j]->geometry()))
                << Name(shown[i]) << " overlaps " << Name(shown[j]);
    // The flat about button keeps its stored size: its one letter must fit inside.
    const QRect letter = QFontMetrics(window.aboutbtn->font()).tightBoundingRect("i");
    EXPECT_LE(letter.width(), window.aboutbtn->width());
    EXPECT_LE(letter.height(), window.aboutbtn->height());
}

void SaveScreenshot(TfrmBackup& window, const std::string& state) {
    const QImage shot = window.grab().toImage();
    EXPECT_EQ(shot.size(), window.size() * shot.devicePixelRatio());
    const QPoint onButton = window.ArchiwBtn->geometry().center() * shot.devicePixelRatio();
    EXPECT_NE(shot.pixel(5, 5), shot.pixel(onButton)) << "the picture is one colour";
    ASSERT_TRUE(QDir().mkpath(TARSEL_SCREENSHOT_DIR));
    const QString path = QString("%1/main-window-%2-scale-%3%4.png")
                             .arg(TARSEL_SCREENSHOT_DIR, QGuiApplication::platformName(),
                                  QString::fromStdString(ScaleFactor()),
                                  state.empty() ? QString() : QString::fromStdString("-" + state));
    ASSERT_TRUE(shot.save(path)) << path.toStdString();
}

// Lets queued layout work and the X server's answers arrive.
void Settle() {
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

class WindowOnScreen : public ::testing::Test {
protected:
    RecordingBoxes boxes;
    TempFolder folder;
    TfrmBackup window;

    void Show() {
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        Settle();
    }
    // A folder deep enough to give the long paths a server's data folders have.
    std::string DeepFolder() const {
        return folder.path() + "/dane firmy/ksiegowosc 2026/bazy danych programu/oddzial-polnocny";
    }
};

} // namespace

TEST_F(WindowOnScreen, TheLongestTextsFitAndNothingOverlaps) {
    window.BazaEd->SetFileName("/srv/moje dane/baza.fdb");
    window.KopiaCb->setChecked(true);
    Show();
    const std::string largest = SizeFigureText(std::numeric_limits<std::int64_t>::max());
    window.SetSizes(std::string(RunTexts::SizeBefore) + largest + std::string(RunTexts::KB) +
                    std::string(RunTexts::SizeAfter) + largest + std::string(RunTexts::KB));
    // A 1.4 GB database and 512 MB free: a three-line failure text of realistic width.
    window.SetErrors(*TemporarySpaceShortage("/tmp/", 512ll << 20, 1405ll << 20));
    window.SetInfo("Rozpakowywanie pliku...");
    window.SetProgress(45);
    window.CzasLbl->SetText("Czas: 88:88:88 (przerwano)");
    window.UwagaLbl->SetText("Okno zostanie zamknięte po zakończeniu defragmentacji.");
    window.KopiaLbl->SetText(std::string(SafetyCopyIs) + DeepFolder() + "/baza.bak");
    Settle();
    ExpectTidy(window, "longest texts");
    // The rows from top to bottom; the size label right of the error label.
    EXPECT_LT(window.KopiaCb->geometry().bottom(), window.BledyLbl->y());
    EXPECT_LT(window.BledyLbl->geometry().right(), window.rozmlbl->x());
    EXPECT_LT(window.ArchiwBtn->geometry().bottom(), window.rozmlbl->y());
    EXPECT_LT(window.rozmlbl->geometry().bottom(), window.Infolbl->y());
    EXPECT_LT(window.Infolbl->geometry().bottom(), window.KopiaLbl->y());
    EXPECT_LT(window.KopiaLbl->geometry().bottom(), window.PostepBar->y());
    EXPECT_LT(window.PostepBar->geometry().bottom(), window.UwagaLbl->y());
    // The clock's text level with the bar's middle: the label draws it from its top.
    const int clockMiddle =
        window.CzasLbl->y() + window.CzasLbl->ExtentAt(window.CzasLbl->width()).height() / 2;
    EXPECT_LE(std::abs(clockMiddle - window.PostepBar->geometry().center().y()), 1);
    // Each size line on a line of its own, however large the figure.
    EXPECT_EQ(window.rozmlbl->ExtentAt(window.rozmlbl->width()),
              window.rozmlbl->ExtentOf(window.rozmlbl->Text()));
    SaveScreenshot(window, "");
}

// Big fonts without the toolkit's scaling (QT_FONT_DPI): the window's texts grow as the boxes' do.
TEST_F(WindowOnScreen, TheTextsFollowTheFontResolution) {
    Show();
    const int dpi = window.logicalDpiY();
    if (const QByteArray asked = qgetenv("QT_FONT_DPI"); !asked.isEmpty()) {
        ASSERT_EQ(dpi, asked.toInt());
    }
    EXPECT_NEAR(QFontInfo(window.font()).pixelSize(), 12.0 * dpi / 96, 1);
    EXPECT_NEAR(QFontInfo(window.BledyLbl->font()).pixelSize(), 12.0 * dpi / 96, 1);
    EXPECT_NEAR(QFontInfo(window.aboutbtn->font()).pixelSize(), 19.0 * dpi / 96, 1);
}

TEST_F(WindowOnScreen, AfterASuccessWithTheCopyTheWindowSaysWhereTheCopyIs) {
    const std::string database = DeepFolder() + "/baza.fdb";
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(DeepFolder())));
    ASSERT_TRUE(CreateSmallDatabase(database)) << "isql-fb could not create " << database;
    window.BazaEd->SetFileName(database);
    window.KopiaCb->setChecked(true);
    Show();
    const int idleBar = window.PostepBar->width();
    int runningBar = 0;
    QTimer::singleShot(0, &window, [&] {
        // fires inside the run's wait for its first job
        QTimer::singleShot(0, &window, [&] {
            runningBar = window.PostepBar->width();
            ExpectTidy(window, "running");
        });
    });
    window.ArchiwBtnClick(nullptr);
    Settle();
    ASSERT_TRUE(window.LastOutcome().has_value());
    ASSERT_EQ(window.LastOutcome()->kind, RunOutcome::Kind::Succeeded) << window.BledyLbl->Text();
    EXPECT_EQ(window.KopiaLbl->Text(), std::string(SafetyCopyIs) + DeepFolder() + "/baza.bak");
    EXPECT_TRUE(window.KopiaLbl->isVisible());
    ExpectTidy(window, "success");
    // The bar keeps its width whatever the clock beside it says.
    EXPECT_EQ(runningBar, idleBar);
    EXPECT_EQ(window.PostepBar->width(), idleBar);
    SaveScreenshot(window, "success");

    // A second run: the window keeps the room of the first one's texts while it runs, instead
    // of shrinking at the start and growing again as the texts come back.
    const int before = window.height();
    int lowest = before;
    struct HeightWatch : QObject {
        int& lowest;
        explicit HeightWatch(int& low) : lowest(low) {}
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::Resize)
                lowest = std::min(lowest, static_cast<QWidget*>(watched)->height());
            return false;
        }
    } watch(lowest);
    window.installEventFilter(&watch);
    window.ArchiwBtnClick(nullptr);
    Settle();
    window.removeEventFilter(&watch);
    ASSERT_EQ(window.LastOutcome()->kind, RunOutcome::Kind::Succeeded) << window.BledyLbl->Text();
    EXPECT_EQ(lowest, before) << "the window shrank during the second run";
    EXPECT_EQ(window.height(), before);
    ExpectTidy(window, "second success");
}

TEST_F(WindowOnScreen, ALongRefusalWrapsInsideTheWindowAndItsRoomIsGivenBackAfter) {
    // A database whose safety copy would take its own name: refused before anything is done.
    const std::string database = DeepFolder() + "/baza.bak";
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(DeepFolder())));
    ASSERT_TRUE(CreateSmallDatabase(database)) << "isql-fb could not create " << database;
    window.BazaEd->SetFileName(database);
    window.KopiaCb->setChecked(true);
    Show();
    const QSize natural = window.size();
    window.ArchiwBtnClick(nullptr);
    Settle();
    ASSERT_EQ(window.BledyLbl->Text(), std::string(RunTexts::CopyWouldReplaceDatabase));
    ExpectTidy(window, "refusal");
    EXPECT_EQ(window.width(), natural.width()) << "the text wraps; the window does not widen";
    EXPECT_GT(window.BledyLbl->height(), QFontMetrics(window.BledyLbl->font()).height());
    SaveScreenshot(window, "refusal");

    window.BazaEd->setText(QString::fromStdString(DeepFolder() + "/baza.fdb"));
    Settle();
    EXPECT_EQ(window.size(), natural) << "the room of the refusal is given back";
    ExpectTidy(window, "after the refusal");
}

TEST_F(WindowOnScreen, EveryFailureTextFitsBesideTheSizes) {
    // An engine error through the window error display, as a user meets it.
    window.BazaEd->SetFileName(folder.MakeFile("tekst.fdb")); // not a database
    Show();
    const int idleBar = window.PostepBar->width();
    window.ArchiwBtn->click();
    Settle();
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(window.BledyLbl->Text(), PlainTexts::NotADatabase);
    ExpectTidy(window, "engine error");
    EXPECT_EQ(window.PostepBar->width(), idleBar) << "the bar keeps its width";
    SaveScreenshot(window, "error");

    const std::string deep = DeepFolder() + "/baza.fdb";
    SwapSite site;
    site.file = deep;
    site.folder = DeepFolder();
    site.fileEntry.uid = 1001;
    site.fileEntry.gid = 1001;
    site.kernelRules = true;
    Caller caller;
    caller.uid = 1002;
    caller.gid = 1002;
    SwapOutcome notKept;
    notKept.notKept = "właściciel (Operation not permitted)";
    const std::string sizes = std::string(RunTexts::SizeBefore) + "1 234 567" +
                              std::string(RunTexts::KB) + std::string(RunTexts::SizeAfter) +
                              "1 034 567" + std::string(RunTexts::KB);
    const std::string texts[] = {
        std::string(RunTexts::NoFile),
        std::string(RunTexts::CopyFailed),
        std::string(RunTexts::CopyWouldReplaceDatabase),
        std::string(RunTexts::BackupFailed),
        std::string(RunTexts::RestoreFailed),
        std::string(RunTexts::PathTooLong),
        std::string(RunTexts::ChangedMeanwhile),
        std::string(RunTexts::ColonInPath),
        std::string(RunTexts::BackupLocked),
        BackupLockedText(deep),
        std::string(RunTexts::OtherDiskFormat),
        OtherDiskFormatText("unsupported on-disk structure for file /srv/bazy/ksiegowosc.fdb; "
                            "found 12.0, support 13.0"),
        std::string(RunTexts::OwnerCannotStay) + "KSIEGOWOSC_ODDZIAL_POLNOCNY" +
            std::string(RunTexts::OwnerCannotStayEnd),
        PlainTexts::OpenElsewhere,
        OwnAccountsThroughServerText(),
        AccountRefusedByTheDatabaseText("KSIEGOWOSC_ODDZIAL_POLNOCNY",
                                        "Your user name and password are not defined. Ask your "
                                        "database administrator to set up a Firebird login."),
        TriggersNotSkippableText("KSIEGOWOSC_ODDZIAL_POLNOCNY"),
        LoginRefusedText("KSIEGOWOSC_ODDZIAL_POLNOCNY", LoginSource::Stored,
                         "/etc/firebird/4.0/SYSDBA.password",
                         "Your user name and password are not defined. Ask your database "
                         "administrator to set up a Firebird login."),
        EngineNotLoadedText({"Engine13"}, true,
                            "Your user name and password are not defined. Ask your database "
                            "administrator to set up a Firebird login."),
        PlainTexts::DamagedPages,
        SwapRefusalText({SwapObstacle::Locked}, site, caller),
        SwapRefusalText({SwapObstacle::OwnerNotGiven, SwapObstacle::GroupNotGiven}, site, caller),
        SwapFailureText(notKept),
        CopyBackFailureText(ENOSPC, deep),
        *TemporarySpaceShortage(DeepFolder() + "/tmp/", 512ll << 20, 1405ll << 20),
        MissingShadowText(deep, deep + ".shd",
                          "I/O error during \"open\" operation for file \"" + deep +
                              ".shd\"\n-Error while trying to open file\n-No such file or "
                              "directory"),
        std::string(RunTexts::RestoreFailed) + "\r" +
            *NestingTooDeepCause("dependency depth greater than 16 for view "
                                 "WIDOK_SPRZEDAZY_ODDZIALU_POLNOCNEGO_16") +
            "\rdependency depth greater than 16 for view WIDOK_SPRZEDAZY_ODDZIALU_POLNOCNEGO_16",
        WithPlainCause(
            "I/O error during \"write\" operation for file \"/tmp/tarsel-Ab12Cd/baza.fdb "
            "14-5-07.fb\"\n-Error while trying to write to file\n-No space left on "
            "device",
            "/tmp/"),
    };
    for (const std::string& text : texts) {
        window.SetSizes(sizes);
        window.SetInfo(RunBrokenByError);
        window.SetErrors(text);
        Settle();
        ExpectTidy(window, text);
    }
}

TEST_F(WindowOnScreen, TheLayoutFollowsTheWindowsSize) {
    Show();
    const QSize natural = window.size();
    const QRect field = window.BazaEd->geometry();
    const QRect button = window.ArchiwBtn->geometry();
    const int bar = window.PostepBar->width();

    // As the user or the window manager makes it larger: everything follows the right edge.
    window.resize(natural + QSize(400, 300));
    Settle();
    EXPECT_EQ(window.BazaEd->width(), field.width() + 400);
    EXPECT_EQ(window.ArchiwBtn->x(), button.x() + 400);
    EXPECT_EQ(window.PostepBar->width(), bar + 400);
    EXPECT_EQ(window.BazaEd->y(), field.y()) << "the rows stay together at the top";
    window.SetErrors(std::string(RunTexts::BackupLocked));
    Settle();
    EXPECT_EQ(window.size(), natural + QSize(400, 300)) << "a size the user chose stays";
    ExpectTidy(window, "larger");

    // Narrower than it was made: the texts wrap into more lines and the window grows to hold them.
    window.resize(window.minimumSizeHint().width(), natural.height());
    Settle();
    ExpectTidy(window, "narrowest");
    EXPECT_GE(window.height(), window.layout()->totalHeightForWidth(window.width()));
}

TEST_F(WindowOnScreen, TheFileDialogOpensWideEnoughForItsColumns) {
    ASSERT_NE(QGuiApplication::platformName(), "offscreen")
        << "the offscreen screen is 800 pixels wide; run this on an X server";
    // A size with digits after the comma, the widest the list commonly writes.
    std::filesystem::resize_file(folder.MakeFile("baza danych oddzialu polnocnego 2026.fdb"),
                                 (22ll << 20) + (737ll << 10));
    Show();
    const FileDialogRequest request{
        BrowseTitle, ToolkitFilters(BrowseFilter), 0, BrowseDefaultExtension, folder.path() + "/",
        ""};
    bool looked = false;
    const auto look = [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        const auto closeDialog = qScopeGuard([dialog] { dialog->reject(); });
        auto* list = dialog->findChild<QTreeView*>("treeView");
        ASSERT_NE(list, nullptr);
        // The list fills from a thread of its own.
        ASSERT_TRUE(
            QTest::qWaitFor([list] { return list->model()->rowCount(list->rootIndex()) > 0; }));
        looked = true;
        const QHeaderView* header = list->header();
        ASSERT_EQ(header->count(), 4);
        SCOPED_TRACE(Where("file dialog " + std::to_string(dialog->width()) + " wide"));
        // Name, size, kind and date side by side without scrolling, nothing cut off.
        EXPECT_EQ(list->horizontalScrollBar()->maximum(), 0);
        // The size, kind and date of a file written out whole, within the margins the list keeps
        // on both sides of a text.
        const int margins =
            2 * (list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list) + 1);
        for (int column = 1; column < 4; ++column) {
            const QString text =
                list->model()->index(0, column, list->rootIndex()).data().toString();
            EXPECT_LT(list->fontMetrics().horizontalAdvance(text) + margins,
                      header->sectionSize(column))
                << text.toStdString();
        }
        EXPECT_GE(header->sectionSize(0), list->fontMetrics().horizontalAdvance(
                                              "baza danych oddzialu polnocnego 2026.fdb"));
        EXPECT_EQ(dialog->nameFilters().first(), "Bazy danych Firebird (*.fdb *.fb *.gdb)");
        ASSERT_TRUE(QDir().mkpath(TARSEL_SCREENSHOT_DIR));
        dialog->grab().save(QString("%1/file-dialog-%2-scale-%3.png")
                                .arg(TARSEL_SCREENSHOT_DIR, QGuiApplication::platformName(),
                                     QString::fromStdString(ScaleFactor())));
    };
    QTimer::singleShot(0, &window, look); // fires inside the dialog's own loop
    // The dialog keeps its state in the user's settings; this one's stay in the test's folder.
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(folder.path()));
    ScreenFileDialog screen;
    EXPECT_FALSE(screen.Open(&window, request).has_value());
    EXPECT_TRUE(looked);
}
