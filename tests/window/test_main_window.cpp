/*
 * GoogleTest checks of the defragmentation window TfrmBackup, driven through Qt's test helpers on
 * its real widgets. The fixture installs a recording message box sink and a file dialog with a
 * prepared answer, so no modal box or dialog ever appears, and every box or dialog request can be
 * inspected afterwards. The tests cover layout, focus order, the rules that clear or keep the
 * report labels, quoting of names in the field, keyboard handling, the start and end of runs,
 * progress and time-left display, and translations. Several tests make real files in a temporary
 * folder and start real runs against them.
 */
#include "Recorders.h"
#include "services/Errors.h"
#include "support/Isql.h"
#include "support/TempFolder.h"
#include "window/FilenameEdit.h"
#include "window/MainWindow.h"
#include "window/StatusLabel.h"
#include "window/Texts.h"
#include "window/Translations.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>
#include <vector>

using namespace tarsel;
using tarsel::test::CreateSmallDatabase;
using tarsel::test::TempFolder;

namespace {

// Members are built in declaration order, so boxes and dialog exist before window and outlive it.
// The constructor hands the dialog to the field, and the destructor takes it back while both are
// still alive.
class MainWindowTest : public ::testing::Test {
protected:
    // RecordingBoxes installs itself when constructed, so every box the window raises during a
    // test lands in boxes.shown instead of on screen.
    RecordingBoxes boxes;
    AnsweringFileDialog dialog;
    TfrmBackup window;

    MainWindowTest() { window.BazaEd->SetFileDialog(&dialog); }
    ~MainWindowTest() override { window.BazaEd->SetFileDialog(nullptr); }

    // The order is errors, progress information, then sizes, matching Cleared and Filled.
    std::vector<std::string> LabelTexts() const {
        return {window.BledyLbl->Text(), window.Infolbl->Text(), window.rozmlbl->Text()};
    }
    // FillLabels sets the three labels to exactly the texts listed in Filled, so a later
    // comparison tells whether something cleared them.
    void FillLabels() {
        window.SetErrors("błąd");
        window.SetInfo("postęp");
        window.SetSizes("rozmiar");
    }
    void ShowAndActivate() {
        window.show();
        window.activateWindow();
        // Activation is awaited because keyboard focus, and so the key clicks in later tests,
        // depend on the window being the active one.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    }
    static const std::vector<std::string> Cleared;
    static const std::vector<std::string> Filled;
};
const std::vector<std::string> MainWindowTest::Cleared{"", "", ""};
const std::vector<std::string> MainWindowTest::Filled{"błąd", "postęp", "rozmiar"};

} // namespace

TEST_F(MainWindowTest, ControlsStandInTheirRowsWithTheirTextsAndSettings) {
    EXPECT_EQ(window.objectName(), "frmBackup");
    EXPECT_EQ(window.windowTitle(), "Defragmentacja bazy danych");
    window.show();
    // At least the stored size; more where the font and the rows need it.
    EXPECT_GE(window.width(), 605);
    EXPECT_GE(window.height(), 224);
    const struct {
        const char* name;
        QSize atLeast;
        QString text;
    } controls[] = {
        {"aboutbtn", {23, 22}, "i"},
        {"BazaEd", {377, 0}, ""},
        {"ArchiwBtn", {153, 30}, "Defragmentuj"},
        {"KopiaCb", {97, 17}, "Utwórz kopię"},
    };
    for (const auto& c : controls) {
        // Each control is found by its object name, and its text is read through the generic
        // "text" property, so buttons, the check box and the field compare alike.
        auto* w = window.findChild<QWidget*>(c.name);
        ASSERT_NE(w, nullptr) << c.name;
        EXPECT_GE(w->width(), c.atLeast.width()) << c.name;
        EXPECT_GE(w->height(), c.atLeast.height()) << c.name;
        EXPECT_EQ(w->property("text").toString(), c.text) << c.name;
    }
    // The stored arrangement: the about button top left, the caption over the field, the button
    // right of the field on its row, the check box under the field, the sizes under the button.
    EXPECT_EQ(window.aboutbtn->pos(), QPoint(16, 8));
    EXPECT_EQ(window.BazaEd->x(), 16);
    // geometry().bottom() is the last pixel row, so a strict less-than means the caption ends
    // above the field's first row.
    EXPECT_LT(window.Label6->geometry().bottom(), window.BazaEd->y());
    EXPECT_EQ(window.ArchiwBtn->y(), window.BazaEd->y());
    EXPECT_GT(window.ArchiwBtn->x(), window.BazaEd->geometry().right());
    EXPECT_LT(window.BazaEd->geometry().bottom(), window.KopiaCb->y());
    EXPECT_EQ(window.rozmlbl->x(), window.ArchiwBtn->x());
    EXPECT_LT(window.ArchiwBtn->geometry().bottom(), window.rozmlbl->y());
    // width() - 1 is the window's last column, so this keeps at least 16 pixels between the button
    // and the right edge.
    EXPECT_GE(window.width() - 1 - window.ArchiwBtn->geometry().right(), 16);
    for (const char* name : {"Label6", "rozmlbl", "BledyLbl", "Infolbl"})
        ASSERT_NE(window.findChild<StatusLabel*>(name), nullptr) << name;
    EXPECT_TRUE(window.ArchiwBtn->isDefault());
    EXPECT_FALSE(window.ArchiwBtn->icon().isNull());
    EXPECT_TRUE(window.aboutbtn->font().bold() && window.aboutbtn->font().italic());
    EXPECT_EQ(QFontInfo(window.aboutbtn->font()).pixelSize(), 19); // at 96 dots per inch
    EXPECT_TRUE(window.BledyLbl->font().bold());
    EXPECT_EQ(window.BledyLbl->palette().color(QPalette::WindowText), QColor(Qt::red));
    EXPECT_EQ(QFontInfo(window.font()).pixelSize(), 12);
    EXPECT_EQ(window.BazaEd->BrowseButton()->width(), 21);
    EXPECT_FALSE(window.BazaEd->acceptDrops());
    // The two buttons that show no word say what they do.
    EXPECT_EQ(window.aboutbtn->toolTip(), "Informacje");
    EXPECT_EQ(window.BazaEd->BrowseButton()->toolTip(), "Wybierz nazwę pliku");
}

TEST_F(MainWindowTest, TabReachesEveryControlInReadingOrderAndTheFocusIsVisible) {
    ShowAndActivate();
    // After activation the field holds the focus. The chain below ends with the field again, so
    // the last Tab proves the order wraps around.
    EXPECT_EQ(QApplication::focusWidget(), window.BazaEd);
    QWidget* const chain[] = {window.BazaEd->BrowseButton(), window.aboutbtn, window.KopiaCb,
                              window.ArchiwBtn, window.BazaEd};
    for (QWidget* next : chain) {
        // The control is grabbed before the Tab and again after it. A different image shows that
        // having the focus changes how it is drawn.
        const QImage before = next->grab().toImage();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        ASSERT_EQ(QApplication::focusWidget(), next)
            << "after Tab: " << QApplication::focusWidget()->objectName().toStdString();
        EXPECT_NE(next->grab().toImage(), before)
            << next->objectName().toStdString() << " looks the same with the focus";
    }
    // Backtab from the field goes to ArchiwBtn, the entry before it in the chain.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget(), window.ArchiwBtn);

    // The browse button's focus is seen at a glance: a frame all round, not a few pixels.
    QToolButton* browse = window.BazaEd->BrowseButton();
    window.ArchiwBtn->setFocus();
    const QImage without = browse->grab().toImage();
    browse->setFocus(Qt::TabFocusReason);
    const QImage with = browse->grab().toImage();
    // The pixels one and two in from the edge, all round: half of them change at least.
    int ring = 0, changed = 0;
    for (int y = 1; y < with.height() - 1; ++y)
        for (int x = 1; x < with.width() - 1; ++x) {
            const int in = std::min({x, y, with.width() - 1 - x, with.height() - 1 - y});
            if (in > 2)
                continue;
            ++ring;
            changed += with.pixel(x, y) != without.pixel(x, y) ? 1 : 0;
        }
    EXPECT_GE(changed * 2, ring) << changed << " of " << ring << " pixels show the focus";

    // Enter on a small button presses that button, not the default one.
    window.aboutbtn->setFocus();
    // One box with the about caption shows that Return went to the focused button and not to the
    // default ArchiwBtn, which would have started a run.
    QTest::keyClick(window.aboutbtn, Qt::Key_Return);
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].caption, "Informacje o programie");
    window.BazaEd->BrowseButton()->setFocus();
    QTest::keyClick(window.BazaEd->BrowseButton(), Qt::Key_Return);
    EXPECT_EQ(dialog.requests.size(), 1u);
    EXPECT_EQ(window.BledyLbl->Text(), "") << "no run started";
}

TEST_F(MainWindowTest, StoredLabelTextsNeverReachTheScreen) {
    window.show();
    // Right after the first show, all three report labels read empty.
    EXPECT_EQ(LabelTexts(), Cleared);
    // an empty label keeps the height of one line
    const int lineHeight = QFontMetrics(window.Infolbl->font()).height();
    EXPECT_EQ(window.Infolbl->height(), lineHeight);
}

TEST_F(MainWindowTest, ChangingTheFileNameEmptiesTheLabelsButTheSameTextDoesNot) {
    window.BazaEd->SetFileName("/srv/dane/baza.fdb");
    EXPECT_EQ(LabelTexts(), Cleared); // also before the window was ever shown

    FillLabels();
    // Setting the same name a second time is no change, so the labels keep their texts.
    window.BazaEd->SetFileName("/srv/dane/baza.fdb");
    EXPECT_EQ(LabelTexts(), Filled);

    ShowAndActivate();
    FillLabels();
    // A typed key changes the text, and that alone clears the labels.
    QTest::keyClick(window.BazaEd, Qt::Key_X);
    EXPECT_EQ(LabelTexts(), Cleared);
    EXPECT_EQ(window.BazaEd->text(), "/srv/dane/baza.fdbx");

    FillLabels();
    // A refused name throws EComboEditError and leaves both the field's text and the labels as
    // they were.
    EXPECT_THROW(window.BazaEd->SetFileName("/srv/dane[2]/baza.fdb"), EComboEditError);
    EXPECT_EQ(window.BazaEd->text(), "/srv/dane/baza.fdbx");
    EXPECT_EQ(LabelTexts(), Filled);
}

TEST_F(MainWindowTest, NameWithBlanksStandsQuotedAndReadsBackWithout) {
    window.BazaEd->SetFileName("/srv/moje dane/baza.fdb");
    // A name with a blank is stored in quotes, and DatabaseFileName removes them.
    EXPECT_EQ(window.BazaEd->text(), "\"/srv/moje dane/baza.fdb\"");
    EXPECT_EQ(window.DatabaseFileName(), "/srv/moje dane/baza.fdb");
    window.BazaEd->setText("/srv/moje dane/baza.fdb");
    // Without quotes the text is read as items, so only the part before the blank is taken; blanks
    // alone give an empty name.
    EXPECT_EQ(window.DatabaseFileName(), "/srv/moje");
    window.BazaEd->setText("   ");
    EXPECT_EQ(window.DatabaseFileName(), "");
}

TEST_F(MainWindowTest, LabelsFitTheirTextBreakOnCarriageReturnsAndHideAmpersands) {
    StatusLabel* label = window.rozmlbl;
    const QFontMetrics metrics(label->font());
    const QSize longestLine = label->ExtentOf("przed: 100 KB.");
    EXPECT_EQ(longestLine.height(), metrics.height());
    // CR, then CR LF, make three lines. The height is two line spacings plus one line height, and
    // the width is that of the widest line.
    EXPECT_EQ(label->ExtentOf("Rozmiar pliku\rprzed: 100 KB.\r\npo: 96 KB."),
              QSize(longestLine.width(), 2 * metrics.lineSpacing() + metrics.height()));
    // A single & is a mnemonic marker and is not drawn. && draws one &, so "A&&B" shows A&B and is
    // wider than "A&B", which shows AB.
    EXPECT_EQ(label->ExtentOf("/srv/A&B/baza.fdb"), label->ExtentOf("/srv/AB/baza.fdb"));
    EXPECT_GT(label->ExtentOf("A&&B").width(), label->ExtentOf("A&B").width());

    // a long progress text, even one without a blank, wraps within the window
    window.show();
    // 300 W's with no blank must still wrap: the label grows beyond one line and its right edge
    // stays inside the window.
    window.SetInfo(std::string(300, 'W'));
    EXPECT_GT(window.Infolbl->height(), metrics.height());
    EXPECT_LT(window.Infolbl->geometry().right(), window.width());
    // ExtentAt at the label's own width must fit within the height the layout gave it.
    EXPECT_LE(window.Infolbl->ExtentAt(window.Infolbl->width()).height(), window.Infolbl->height());
}

TEST_F(MainWindowTest, ALockedFieldLooksReadOnlyAndUnlockedItsOrdinaryLookReturns) {
    const QColor editable = window.BazaEd->palette().color(QPalette::Base);
    // When locked, the field takes the window colour as its base and so looks read-only. Unlocking
    // restores the base colour it had before.
    window.BazaEd->SetLocked(true);
    EXPECT_TRUE(window.BazaEd->isReadOnly());
    EXPECT_EQ(window.BazaEd->palette().color(QPalette::Base),
              window.BazaEd->palette().color(QPalette::Window));
    EXPECT_NE(window.BazaEd->palette().color(QPalette::Base), editable);
    window.BazaEd->SetLocked(false);
    EXPECT_EQ(window.BazaEd->palette().color(QPalette::Base), editable);
}

TEST_F(MainWindowTest, ANarrowedLabelNeverBreaksInsideASizeFigure) {
    StatusLabel* label = window.rozmlbl;
    label->SetText("po defragmentacji: 22 736 KB.");
    const QFontMetrics metrics(label->font());
    // Room for the figure's first group and a digit of the next, not for the whole figure.
    const int width = metrics.horizontalAdvance("po defragmentacji: 22 7");
    const QSize extent = label->ExtentAt(width);
    // Two lines, and a first line narrower than the text up to the figure's first digit, mean the
    // break came before the figure.
    EXPECT_EQ(extent.height(), metrics.lineSpacing() + metrics.height());
    EXPECT_LT(extent.width(), metrics.horizontalAdvance("po defragmentacji: 2"))
        << "the first line ends inside the figure";
    // Nor between the figure and its unit.
    const int toTheUnit = metrics.horizontalAdvance("po defragmentacji: 22 736 K");
    EXPECT_LT(label->ExtentAt(toTheUnit).width(),
              metrics.horizontalAdvance("po defragmentacji: 2"));
}

TEST_F(MainWindowTest, MaximisedTheControlsFollowAndRestoredTheWindowTakesItsNaturalSize) {
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const QSize natural = window.size();
    const QRect before = window.geometry();
    const int field = window.BazaEd->width();
    const int buttonToEdge = window.width() - window.ArchiwBtn->geometry().right();
    window.showMaximized();
    // Maximising is up to the window system, so the test waits until the width has actually grown.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.width() > natural.width(); }));
    QCoreApplication::processEvents();
    EXPECT_GT(window.height(), natural.height()) << "maximised";
    // The field takes all the extra width, while the button keeps its distance from the right
    // edge.
    EXPECT_EQ(window.BazaEd->width(), field + window.width() - natural.width());
    EXPECT_EQ(window.width() - window.ArchiwBtn->geometry().right(), buttonToEdge)
        << "the button keeps its distance from the right edge";
    // Long error text wraps at the maximised width and makes the window taller. Clearing it after
    // restoring must bring the height back to its natural value.
    window.SetErrors(std::string(300, 'W')); // wraps at the larger width
    window.showNormal();
    window.SetErrors("");
    // The width is the window manager's to restore; the height is the contents' again.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.isMaximized(); }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.height() == natural.height(); }))
        << window.height() << " high, " << natural.height() << " before";
    // Where it was and as wide as it was, as any window returns from maximised.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.geometry() == before; }))
        << window.x() << "," << window.y() << " " << window.width() << " wide; " << before.x()
        << "," << before.y() << " " << before.width() << " before";
}

TEST_F(MainWindowTest, ARunStartAndANewNameClearEverythingTheLastRunReported) {
    TempFolder folder;
    // fillReport sets every part of a report: the three labels, the bar at 100, the clock text and
    // the backup note.
    const auto fillReport = [&] {
        FillLabels();
        window.SetProgress(100);
        window.CzasLbl->SetText("Czas: 0:07 (zakończono)");
        window.KopiaLbl->SetText("Kopia pliku sprzed defragmentacji: /srv/baza.bak");
    };
    const auto expectCleared = [&](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(window.rozmlbl->Text(), "");
        EXPECT_EQ(window.Infolbl->Text(), "");
        EXPECT_EQ(window.CzasLbl->Text(), "");
        EXPECT_EQ(window.KopiaLbl->Text(), "");
        EXPECT_FALSE(window.KopiaLbl->isVisibleTo(&window));
        EXPECT_EQ(window.PostepBar->value(), 0);
        EXPECT_FALSE(window.PostepBar->isTextVisible());
    };
    window.show();
    fillReport();
    // Changing the field's text alone clears the whole report, including the error label, which is
    // checked separately since expectCleared leaves it out.
    window.BazaEd->setText(QString::fromStdString(folder.path() + "/brak.fdb"));
    expectCleared("a new name");
    EXPECT_EQ(window.BledyLbl->Text(), "");

    // A run that ends at its first check leaves only its own text.
    fillReport();
    // Calling the click handler directly on a missing file ends the run at its first check. The
    // report is cleared first, and only the error text remains.
    window.ArchiwBtnClick(nullptr);
    expectCleared("a run's start");
    EXPECT_EQ(window.BledyLbl->Text(), "Plik nie istnieje");
}

TEST_F(MainWindowTest, EnterRunsFromFieldAndCheckBoxButNotWhileTheButtonIsDisabled) {
    ShowAndActivate();
    // With an empty field the run ends at once with its failure text.
    for (QWidget* focus :
         {static_cast<QWidget*>(window.BazaEd), static_cast<QWidget*>(window.KopiaCb)}) {
        window.SetErrors("");
        focus->setFocus();
        // Return in either the field or the check box starts a run. With an empty field, that run
        // fails at once with the missing-file text.
        QTest::keyClick(focus, Qt::Key_Return);
        EXPECT_EQ(window.BledyLbl->Text(), "Plik nie istnieje")
            << focus->objectName().toStdString();
    }
    EXPECT_EQ(window.BazaEd->text(), "");

    window.SetErrors("");
    // With the action disabled, even the keypad Enter starts nothing, so the error label stays
    // empty.
    window.SetActionEnabled(false);
    QTest::keyClick(window.BazaEd, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(window.BledyLbl->Text(), "");
}

TEST_F(MainWindowTest, EscDoesNothingAndF1ShowsTheHelpErrorUnderTheApplicationTitle) {
    ShowAndActivate();
    window.BazaEd->setText("/srv/dane/baza.fdb");
    // Esc neither closes the window nor clears the field.
    QTest::keyClick(window.BazaEd, Qt::Key_Escape);
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.BazaEd->text(), "/srv/dane/baza.fdb");

    QTest::keyClick(window.KopiaCb, Qt::Key_F1);
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].kind, MessageBoxes::Kind::Error);
    EXPECT_EQ(boxes.shown[0].caption, "Program do defragmentacji plików Firebird.");
    // The full stop comes from the window's error rule, as in the display-rule case for this same
    // message.
    EXPECT_EQ(boxes.shown[0].text, "No context-sensitive help installed.");
    EXPECT_TRUE(window.isVisible());
}

TEST_F(MainWindowTest, AboutBoxShowsItsExactText) {
    QTest::mouseClick(window.aboutbtn, Qt::LeftButton);
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].kind, MessageBoxes::Kind::Plain);
    EXPECT_TRUE(boxes.shown[0].hadOwner);
    EXPECT_EQ(boxes.shown[0].caption, "Informacje o programie");
    const std::string& text = boxes.shown[0].text;
    // rfind(text, 0) == 0 checks that the box text starts with this; the substr comparison below
    // checks how it ends.
    EXPECT_EQ(text.rfind("Program do defragmentacji plików Firebird.\rPo podaniu nazwy pliku bazy "
                         "danych przeprowadzane jest pakowanie i rozpakowywanie dzięki czemu "
                         "zmniejsza się rozmiar pliku.\r",
                         0),
              0u);
    const std::string usage =
        "\r\rParametry uruchomienia: \r tarsel nazwa_pliku [opcje]\r opcje:\r /A - autostart "
        "- program od razu uruchamia defragmentację i się zamyka ( w przypadku powodzenia)\r /B - "
        "włącza opcję tworzenia kopii zapasowej.";
    ASSERT_GT(text.size(), usage.size());
    EXPECT_EQ(text.substr(text.size() - usage.size()), usage);
    EXPECT_NE(text.find(std::string("wersja ") + TARSEL_VERSION + "\r"), std::string::npos) << text;
    // Lines in the about text are separated by CR alone, never LF.
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST_F(MainWindowTest, BrowsePresetsFolderAndNameAndPutsAPickedPathQuoted) {
    TempFolder folder;
    const std::string existing = folder.MakeFile("dane/baza.fdb");
    const std::string picked = folder.MakeFile("moje dane/nowa.fdb");

    // first opening with an empty field: no folder and no preset name
    QTest::keyClick(window.BazaEd, Qt::Key_Down, Qt::AltModifier);
    ASSERT_EQ(dialog.requests.size(), 1u);
    EXPECT_EQ(dialog.requests[0].folder, "");
    EXPECT_EQ(dialog.requests[0].presetName, "");
    EXPECT_EQ(dialog.requests[0].title, "Wybierz nazwę pliku");
    EXPECT_EQ(dialog.requests[0].defaultExtension, ".GDB");
    EXPECT_EQ(dialog.requests[0].filters,
              (std::vector<std::string>{"Bazy danych Firebird (*.fdb *.fb *.gdb)",
                                        "Wszystkie pliki (*)"}));
    EXPECT_EQ(dialog.requests[0].selectedFilter, 0);

    window.BazaEd->setText(QString::fromStdString(existing));
    FillLabels();
    // The prepared answer picks a path with a blank and the second filter.
    dialog.answer = FileDialogAnswer{picked, 1};
    QTest::mouseClick(window.BazaEd->BrowseButton(), Qt::LeftButton);
    ASSERT_EQ(dialog.requests.size(), 2u);
    // The folder passed to the dialog is the folder of the name in the field, with a trailing
    // slash.
    EXPECT_EQ(dialog.requests[1].folder, folder.path() + "/dane/");
    EXPECT_EQ(dialog.requests[1].presetName, existing);
    // The picked path has a blank, so it is stored quoted. Because the name changed, the labels
    // were cleared.
    EXPECT_EQ(window.BazaEd->text().toStdString(), '"' + picked + '"');
    EXPECT_EQ(window.DatabaseFileName(), picked);
    EXPECT_EQ(LabelTexts(), Cleared);

    // the same pick again leaves the labels alone; the next opening starts from the pick
    FillLabels();
    // The answer is still set, so the same path comes back. The text does not change, the labels
    // stay, and the remembered filter 1 is passed in the next request.
    window.BazaEd->Browse();
    EXPECT_EQ(dialog.requests[2].folder, folder.path() + "/moje dane/");
    EXPECT_EQ(dialog.requests[2].presetName, picked);
    EXPECT_EQ(dialog.requests[2].selectedFilter, 1);
    EXPECT_EQ(LabelTexts(), Filled);

    // a work name that fails the name test keeps the dialog's folder and preset
    dialog.answer.reset();
    window.BazaEd->setText("/srv/a[1]/b.fdb");
    FillLabels();
    window.BazaEd->Browse();
    EXPECT_EQ(dialog.requests[3].folder, folder.path() + "/moje dane/");
    EXPECT_EQ(dialog.requests[3].presetName, picked);
    // cancelled: nothing changes
    EXPECT_EQ(window.BazaEd->text(), "/srv/a[1]/b.fdb");
    EXPECT_EQ(LabelTexts(), Filled);
}

TEST_F(MainWindowTest, FirstShowingCentresTheWindowAndLaterShowingsKeepItsPlace) {
    window.show();
    const QRect desktop = QApplication::primaryScreen()->virtualGeometry();
    const QSize frame = window.frameGeometry().size();
    // The same rounding as CentredPosition, applied to the whole virtual desktop and the window's
    // frame.
    EXPECT_EQ(window.frameGeometry().topLeft(),
              QPoint(desktop.left() + std::max(0, desktop.width() - frame.width()) / 2,
                     desktop.top() + std::max(0, desktop.height() - frame.height()) / 2));
    window.hide();
    // The move happens while the window is hidden, and showing it again keeps that place instead
    // of centring it again.
    window.move(10, 20);
    window.show();
    EXPECT_EQ(window.pos(), QPoint(10, 20));
}

TEST_F(MainWindowTest, AWakeUpFromAnotherThreadEndsTheWaitAtOnceAndTimersStillFire) {
    using Clock = std::chrono::steady_clock;
    bool timerFired = false;
    // This zero-delay timer must fire during the wait, which shows the wait keeps processing
    // events.
    QTimer::singleShot(0, [&] { timerFired = true; });
    const auto started = Clock::now();
    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        window.WakeUp();
    });
    window.WaitForEvents(60000); // without the wake-up this would last a minute
    waker.join();
    // The 30-second bound is loose on purpose: it only has to tell an early return from the full
    // minute.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(30));
    EXPECT_TRUE(timerFired);

    // A wake-up with no wait pending is remembered, so the next wait returns at once.
    window.WakeUp(); // no wait in progress: the next one returns at once
    const auto again = Clock::now();
    window.WaitForEvents(60000);
    EXPECT_LT(Clock::now() - again, std::chrono::seconds(30));
}

TEST_F(MainWindowTest, CloseDuringAnInteractiveRunWaitsForTheRunAndDuringAnAutomaticOneHides) {
    TempFolder folder;
    const std::string database = folder.path() + "/baza.fdb";
    // The run needs a real database, which CreateSmallDatabase makes with isql-fb.
    ASSERT_TRUE(CreateSmallDatabase(database)) << "isql-fb could not create " << database;
    window.BazaEd->SetFileName(database);

    bool runningAtClose = false, visibleAfterClose = false, fieldLocked = false;
    std::string noteAtClose, fieldAtClose;
    // The outer timer fires once ShowModal's loop runs and then clicks the button. The inner one
    // is queued just before that click, so it runs while the run waits.
    QTimer::singleShot(0, &window, [&] {
        // fires inside the run's wait for its first job
        QTimer::singleShot(0, &window, [&] {
            runningAtClose = window.RunInProgress();
            // the field keeps the name of the file being compacted
            QTest::keyClick(window.BazaEd, Qt::Key_X);
            window.BazaEd->Browse();
            fieldAtClose = window.BazaEd->text().toStdString();
            fieldLocked = window.BazaEd->isReadOnly() &&
                          !window.BazaEd->BrowseButton()->isEnabled() &&
                          !window.KopiaCb->isEnabled();
            // A close during an interactive run leaves the window visible and shows a note. The
            // window closes when the run ends, which lets ShowModal return.
            window.close();
            visibleAfterClose = window.isVisible();
            noteAtClose = window.UwagaLbl->Text();
        });
        window.ArchiwBtn->click();
    });
    window.ShowModal();
    EXPECT_TRUE(runningAtClose);
    EXPECT_TRUE(visibleAfterClose);
    EXPECT_EQ(noteAtClose, "Okno zostanie zamknięte po zakończeniu defragmentacji.");
    EXPECT_EQ(fieldAtClose, database);
    EXPECT_TRUE(fieldLocked);
    EXPECT_TRUE(dialog.requests.empty());
    EXPECT_FALSE(window.BazaEd->isReadOnly());
    EXPECT_TRUE(window.BazaEd->BrowseButton()->isEnabled());
    EXPECT_TRUE(window.KopiaCb->isEnabled());
    EXPECT_EQ(window.focusWidget(), window.BazaEd); // ready for the next name
    EXPECT_EQ(window.UwagaLbl->Text(), "");
    // rfind(..., 0) == 0 means the clock text starts with the minutes-and-seconds prefix.
    EXPECT_EQ(window.CzasLbl->Text().rfind("Czas: 0:"), 0u) << window.CzasLbl->Text();
    EXPECT_NE(window.CzasLbl->Text().find(" (zakończono)"), std::string::npos);
    EXPECT_EQ(window.PostepBar->value(), 100);
    EXPECT_FALSE(window.isVisible());
    ASSERT_TRUE(window.LastOutcome().has_value());
    EXPECT_EQ(window.LastOutcome()->kind, RunOutcome::Kind::Succeeded);
    EXPECT_EQ(window.Infolbl->Text(), "Gotowe.");

    // shown without a modal loop, a close hides the window at once and the run goes on
    window.show();
    runningAtClose = false;
    visibleAfterClose = true;
    // Without a modal loop, ArchiwBtnClick runs the whole run before returning; this timer fires
    // during the run's waits.
    QTimer::singleShot(0, &window, [&] {
        runningAtClose = window.RunInProgress();
        window.close();
        visibleAfterClose = window.isVisible();
    });
    window.ArchiwBtnClick(nullptr);
    EXPECT_TRUE(runningAtClose);
    EXPECT_FALSE(visibleAfterClose);
    ASSERT_TRUE(window.LastOutcome().has_value());
    EXPECT_EQ(window.LastOutcome()->kind, RunOutcome::Kind::Succeeded);
    EXPECT_TRUE(boxes.shown.empty());
}

TEST_F(MainWindowTest, ServerErrorOfARunStartedByTheButtonGoesToTheWindowErrorDisplay) {
    TempFolder folder;
    // The file holds a single byte, so the engine refuses it as a database.
    window.BazaEd->SetFileName(folder.MakeFile("tekst.fdb")); // not a database
    ShowAndActivate();
    QTest::keyClick(window.BazaEd, Qt::Key_Return);
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].kind, MessageBoxes::Kind::Error);
    EXPECT_EQ(boxes.shown[0].caption, "Program do defragmentacji plików Firebird.");
    // the plain sentence first, the engine's own text beneath it
    const std::string plain = "Ten plik nie jest bazą danych Firebird albo jest uszkodzony.";
    // The box text must start with the plain sentence followed by CR, with the engine's own text
    // after it.
    EXPECT_EQ(boxes.shown[0].text.rfind(plain + "\r", 0), 0u) << boxes.shown[0].text;
    EXPECT_NE(boxes.shown[0].text.find(folder.path() + "/tekst.fdb"), std::string::npos)
        << boxes.shown[0].text;
    // the window says that the run has ended, and why; no phase text is left standing
    EXPECT_EQ(window.Infolbl->Text(), "Defragmentacja przerwana z powodu błędu.");
    EXPECT_EQ(window.BledyLbl->Text(), plain);
    EXPECT_NE(window.CzasLbl->Text().find(" (przerwano)"), std::string::npos)
        << window.CzasLbl->Text();
    EXPECT_TRUE(boxes.shown[0].hadOwner);
    // the run's clean-up has run: the window stays usable and a new run can start
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(window.ArchiwBtn->isEnabled());
    EXPECT_FALSE(window.RunInProgress());
    // A run that ends with an engine error leaves no outcome behind.
    EXPECT_FALSE(window.LastOutcome().has_value());
    // The override cursor set during the run is removed again.
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(MainWindowTest, ARunStoppedInAPhaseWithoutAFigureLeavesAnEmptyBarNotZeroPercent) {
    TempFolder folder;
    window.BazaEd->SetFileName(folder.MakeFile("tekst.fdb")); // not a database: the run fails
    ShowAndActivate();
    // The check runs twice: once with no figure (a moving bar) and once with 37 %.
    for (const std::optional<int> shown : {std::optional<int>(), std::optional<int>(37)}) {
        SCOPED_TRACE(shown ? "a figure" : "a moving bar");
        // The phase the run is in when it fails: once its work and clock have begun, the bar
        // shows this.
        bool set = false;
        // The handler acts only once, on the first progress change after the run has started and
        // its clock text appeared. There it sets the phase's figure, or none.
        const auto connection = QObject::connect(&window, &TfrmBackup::ProgressChanged, [&] {
            if (set || !window.RunInProgress() || window.CzasLbl->Text().empty())
                return;
            set = true;
            window.SetProgress(shown);
        });
        QTest::keyClick(window.BazaEd, Qt::Key_Return);
        // Disconnecting before the next pass keeps the handlers from piling up.
        QObject::disconnect(connection);
        ASSERT_TRUE(set);
        ASSERT_NE(window.CzasLbl->Text().find(" (przerwano)"), std::string::npos);
        EXPECT_EQ(window.PostepBar->maximum(), 100) << "still moving";
        EXPECT_EQ(window.PostepBar->isTextVisible(), shown.has_value());
        // With no figure, the bar shows 0 and its text stays hidden, so no 0 % appears.
        EXPECT_EQ(window.PostepBar->value(), shown.value_or(0));
    }
}

// A phase with a figure that rises for some seconds: the bar then tells the time left beside its
// percent, and the run's end takes it away with the clock stopped.
TEST_F(MainWindowTest, TheBarTellsTheTimeLeftOnceItIsSoundAndNotAfterTheRun) {
    TempFolder folder;
    window.BazaEd->SetFileName(folder.MakeFile("tekst.fdb")); // not a database: the run fails
    ShowAndActivate();
    bool set = false;
    std::vector<std::string> told; // the time left, as the figure rose
    QString barDuringRun;
    std::string toldAtTheEnd = "not seen";
    const auto connection = QObject::connect(&window, &TfrmBackup::ProgressChanged, [&] {
        if (set || !window.RunInProgress() || window.CzasLbl->Text().empty())
            return;
        set = true;
        // Twenty-five steps of 2 % with 250 ms between them reach 50 % after about 6 s. The first
        // reading, taken at 2 % after a quarter of a second, is still empty.
        for (int percent = 2; percent <= 50; percent += 2) {
            window.SetProgress(percent);
            QTest::qWait(250); // the clock ticks on meanwhile
            told.push_back(window.TimeLeftText());
        }
        barDuringRun = window.PostepBar->text();
        // At 100 % no time is left, so the time-left text disappears while the run is still going.
        window.SetProgress(100); // the phase's work is done: nothing is left to tell
        toldAtTheEnd = window.TimeLeftText();
    });
    QTest::keyClick(window.BazaEd, Qt::Key_Return);
    QObject::disconnect(connection);
    ASSERT_TRUE(set);
    ASSERT_EQ(told.size(), 25u);
    EXPECT_EQ(told.front(), "") << "not in the first seconds";
    // At 50 % after some seconds, as many are left: under a minute, to the second below ten
    // seconds and in steps of 5 s above, never 0.
    EXPECT_TRUE(std::regex_match(told.back(), std::regex("zostało ok\\. 0:(0[1-9]|[1-5][05])")))
        << told.back();
    EXPECT_NE(told.back(), "zostało ok. 0:00");
    EXPECT_EQ(toldAtTheEnd, "");
    // During the run the bar's text is the percent followed by the time left, separated by a
    // comma.
    EXPECT_EQ(barDuringRun.toStdString(), "50 %, " + told.back());
    EXPECT_EQ(window.TimeLeftText(), "");
    EXPECT_EQ(window.PostepBar->text().toStdString().find("zostało"), std::string::npos)
        << window.PostepBar->text().toStdString();
}

TEST_F(MainWindowTest, QtsOwnDialogAndContextMenuSpeakPolish) {
    ASSERT_TRUE(LoadQtPolishTranslations()) << "qtbase_pl.qm is missing (qt6-translations-l10n)";
    EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Look in:"), "Szukaj w:");
    // createStandardContextMenu returns a menu the caller owns, so unique_ptr deletes it at the
    // end of the test.
    std::unique_ptr<QMenu> menu(window.BazaEd->createStandardContextMenu());
    QStringList texts;
    for (const QAction* action : menu->actions())
        texts << action->text();
    EXPECT_TRUE(texts.join('|').contains("Zaznacz wszystko")) << texts.join('|').toStdString();
    EXPECT_FALSE(texts.join('|').contains("Select All")) << texts.join('|').toStdString();
}

// The program's journal learns of every run through these two signals, and reads the outcome
// when the second one comes.
TEST_F(MainWindowTest, EveryRunIsAnnouncedAndItsEndCarriesTheErrorThatEndedIt) {
    TempFolder folder;
    std::vector<std::string> events;
    QObject::connect(&window, &TfrmBackup::RunStarted, [&] { events.push_back("started"); });
    // Each end is recorded as its error text, then the outcome's failure text, or "none" when no
    // outcome was stored.
    QObject::connect(&window, &TfrmBackup::RunEnded, [&](const QString& errorText) {
        events.push_back("ended:" + errorText.toStdString() + ":" +
                         (window.LastOutcome() ? window.LastOutcome()->failureText : "none"));
    });
    window.show();

    window.BazaEd->SetFileName(folder.path() + "/brak.fdb");
    window.ArchiwBtnClick(nullptr);
    // A missing file ends the run with an empty error text, and the outcome carries the failure
    // text.
    EXPECT_EQ(events, (std::vector<std::string>{"started", "ended::Plik nie istnieje"}));

    events.clear();
    const std::string notADatabase = folder.MakeFile("tekst.fdb");
    window.BazaEd->SetFileName(notADatabase);
    // Called directly, the handler lets the engine error escape, yet RunEnded still fires with
    // text naming the file, and no outcome is stored.
    EXPECT_THROW(window.ArchiwBtnClick(nullptr), EIBInterBaseError);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "started");
    EXPECT_EQ(events[1].rfind("ended:", 0), 0u);
    EXPECT_NE(events[1].find(notADatabase), std::string::npos) << events[1];
    EXPECT_EQ(events[1].substr(events[1].size() - 5), ":none");
}
