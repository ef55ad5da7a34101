// One whole run through the real window on the offscreen platform: the action button is clicked
// on a fragmented database, and while the jobs run the window is poked as a user would.

#include "DefragTestSupport.h"
#include "defrag/Firebird3Child.h"
#include "defrag/Globals.h"
#include "safety/DiskFormatMove.h"
#include "safety/Firebird3Root.h"
#include "safety/Names.h"
#include "services/ClientLibrary.h"
#include "support/InstalledFirebird.h"
#include "support/TempFolder.h"
#include "window/FilenameEdit.h"
#include "window/MainWindow.h"
#include "window/MessageBoxes.h"
#include "window/StatusLabel.h"
#include "window/Texts.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <unistd.h>

namespace tarsel {
namespace {

using namespace test;
using namespace RunTexts;

class RecordingBoxes : public MessageBoxes {
public:
    std::vector<std::string> captions;
    void Show(QWidget*, Kind, const std::string& caption, const std::string&) override {
        captions.push_back(caption);
    }
};

// What the timer saw while a job ran.
struct DuringJob {
    int ticks = 0;
    int busyTicks = 0;      // ticks with the hourglass cursor
    int enabledTicks = 0;   // ticks with the action button enabled while a job ran
    int clockTicks = 0;     // ticks with the run's clock shown
    int fallingFigures = 0; // a figure below the one before it
    std::set<std::string> infoTexts;
    std::pair<std::string, int> last; // the phase and the bar's figure (-1: none) at the last tick
    int figureTicks = 0;              // ticks with a figure on the bar
    int figureLostTicks = 0;          // ticks without one after a figure had been shown
};

TEST(RunThroughWindow, CompactsTheDatabaseWhileTheWindowStaysResponsive) {
    TempFolder folder;
    TempFolder temporary;
    ::setenv("TMPDIR", temporary.path().c_str(), 1);
    const std::string db = folder / "baza.fdb";
    CreateFragmentedDatabase(db, 20000);
    const std::string checksum = RowsChecksum(db);
    const std::string original = ReadAll(db);

    RecordingBoxes boxes;
    InstallBoxes(&boxes);
    TfrmBackup window;
    window.show();
    window.BazaEd->SetFileName(db);
    window.KopiaCb->setChecked(true);

    DuringJob seen;
    QTimer poke;
    poke.setInterval(5);
    QObject::connect(&poke, &QTimer::timeout, [&] {
        const std::string info = window.Infolbl->Text();
        if (info != BackingUp && info != Restoring)
            return;
        ++seen.ticks;
        seen.infoTexts.insert(info);
        const QCursor* cursor = QApplication::overrideCursor();
        if (cursor && cursor->shape() == Qt::WaitCursor)
            ++seen.busyTicks;
        if (window.ArchiwBtn->isEnabled())
            ++seen.enabledTicks;
        if (window.CzasLbl->Text().rfind("Czas: 0:", 0) == 0)
            ++seen.clockTicks;
        const int figure = window.PostepBar->isTextVisible() ? window.PostepBar->value() : -1;
        // One figure for both jobs: it neither falls nor gives way to a moving bar.
        if (figure >= 0 && figure < seen.last.second)
            ++seen.fallingFigures;
        seen.figureTicks += figure >= 0 ? 1 : 0;
        seen.figureLostTicks += figure < 0 && seen.figureTicks > 0 ? 1 : 0;
        seen.last = {info, figure};
        if (seen.ticks == 1) {
            // Enter must not start a second run; the about box opens.
            QTest::keyClick(&window, Qt::Key_Return);
            window.aboutbtn->click();
        }
    });
    poke.start();
    QTest::mouseClick(window.ArchiwBtn, Qt::LeftButton);
    poke.stop();
    InstallBoxes(nullptr);
    ::unsetenv("TMPDIR");

    ASSERT_TRUE(window.LastOutcome().has_value());
    EXPECT_EQ(window.LastOutcome()->kind, RunOutcome::Kind::Succeeded)
        << window.LastOutcome()->failureText;
    const auto after = static_cast<std::int64_t>(std::filesystem::file_size(db));
    EXPECT_LT(after, static_cast<std::int64_t>(original.size()) / 2);
    EXPECT_EQ(RowsChecksum(db), checksum);
    EXPECT_EQ(PageSizeOf(db), 8192);
    // The engine wrote its header when the run first looked at the database; the rows are those.
    EXPECT_EQ(std::filesystem::file_size(folder / "baza.bak"), original.size());
    EXPECT_EQ(RowsChecksum(folder / "baza.bak"), checksum);
    EXPECT_TRUE(FolderEntries(temporary.path()).empty());

    EXPECT_EQ(window.Infolbl->Text(), Done);
    EXPECT_EQ(window.BledyLbl->Text(), "");
    EXPECT_EQ(window.rozmlbl->Text(),
              std::string(SizeBefore) + SizeFigureText(static_cast<std::int64_t>(original.size())) +
                  std::string(KB) + std::string(SizeAfter) + SizeFigureText(after) +
                  std::string(KB));
    EXPECT_TRUE(window.ArchiwBtn->isEnabled());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);

    EXPECT_GT(seen.ticks, 0) << "the timer never fired during a job";
    EXPECT_EQ(seen.busyTicks, seen.ticks);
    EXPECT_EQ(seen.enabledTicks, 0);
    EXPECT_EQ(seen.clockTicks, seen.ticks);
    EXPECT_EQ(seen.fallingFigures, 0);
    // Whether the figure shows at all depends on the machine's pace (a backup this small can be
    // over before the engine is first seen at work); once shown it stays, through the restore.
    EXPECT_EQ(seen.figureLostTicks, 0);
    EXPECT_EQ(window.PostepBar->value(), 100);
    EXPECT_NE(window.CzasLbl->Text().find(" (zakończono)"), std::string::npos)
        << window.CzasLbl->Text();
    EXPECT_EQ(boxes.captions.size(), 1u); // the about box, and no second run's error box
}

// The boxes the window's events left open on it.
int OpenBoxes(const QWidget& window) {
    int open = 0;
    for (const QMessageBox* box : window.findChildren<QMessageBox*>())
        open += box->isVisible() ? 1 : 0;
    return open;
}

// The about box and the F1 box opened while the backup runs and left open: the run does all its
// steps and ends while they stay on the screen, and the database is free for others at once.
// Both with the button and in automatic mode, where the window closes after the run and the
// program goes once the user has closed the boxes.
TEST(RunThroughWindow, ABoxLeftOpenDuringTheRunNeitherHoldsTheRunNorTheDatabase) {
    for (const bool automatic : {false, true}) {
        SCOPED_TRACE(automatic ? "automatic" : "button");
        TempFolder folder;
        TempFolder temporary;
        ::setenv("TMPDIR", temporary.path().c_str(), 1);
        const std::string db = folder / "baza.fdb";
        CreateFragmentedDatabase(db, 20000);
        const std::string checksum = RowsChecksum(db);
        const auto sizeBefore = std::filesystem::file_size(db);

        InstallBoxes(nullptr); // the real boxes
        TfrmBackup window;
        window.show();
        window.BazaEd->SetFileName(db);
        // A box that held the run would hold this test: now and then the boxes are closed for
        // the user, and the test fails instead of waiting for ever.
        bool boxesClosedForTheUser = false;
        QTimer patience;
        patience.setInterval(std::chrono::seconds(60));
        QObject::connect(&patience, &QTimer::timeout, [&] {
            boxesClosedForTheUser = boxesClosedForTheUser || OpenBoxes(window) > 0;
            for (QMessageBox* box : window.findChildren<QMessageBox*>())
                box->close();
        });
        int boxesOpenAtTheEnd = -1;
        QObject::connect(&window, &TfrmBackup::RunEnded,
                         [&] { boxesOpenAtTheEnd = OpenBoxes(window); });
        // Opened as the backup starts, whatever the machine's pace: a timer looking for the
        // backup's text could miss a backup over before its next tick.
        bool opened = false;
        const QMetaObject::Connection openBoxes =
            QObject::connect(&window, &TfrmBackup::ProgressChanged, [&] {
                if (opened || window.Infolbl->Text() != BackingUp)
                    return;
                opened = true;
                patience.start();
                window.aboutbtn->click();
                QTest::keyClick(window.BazaEd, Qt::Key_F1);
            });
        AutoStart = automatic;
        if (automatic)
            window.ArchiwBtnClick(nullptr);
        else
            QTest::mouseClick(window.ArchiwBtn, Qt::LeftButton);
        AutoStart = false;
        QObject::disconnect(openBoxes);
        ::unsetenv("TMPDIR");

        ASSERT_TRUE(opened) << "the backup never started";
        EXPECT_FALSE(boxesClosedForTheUser) << "the run waited for the boxes";
        EXPECT_EQ(boxesOpenAtTheEnd, 2);
        EXPECT_EQ(OpenBoxes(window), 2);
        ASSERT_TRUE(window.LastOutcome().has_value());
        EXPECT_EQ(window.LastOutcome()->kind, RunOutcome::Kind::Succeeded)
            << window.LastOutcome()->failureText;
        EXPECT_EQ(window.Infolbl->Text(), Done);
        EXPECT_NE(window.CzasLbl->Text().find(" (zakończono)"), std::string::npos);
        EXPECT_EQ(window.isVisible(), !automatic) << "an automatic run closes the window";
        // Swapped, and another program attaches while the boxes are still open.
        EXPECT_LT(std::filesystem::file_size(db), sizeBefore);
        EXPECT_EQ(RowsChecksum(db), checksum);
        EXPECT_TRUE(FolderEntries(temporary.path()).empty());
        EXPECT_EQ(OpenBoxes(window), 2);

        // The program waits for the user to close them.
        bool waitedForTheBoxes = false;
        QTimer::singleShot(0, &window, [&] {
            waitedForTheBoxes = OpenBoxes(window) == 2;
            for (QMessageBox* box : window.findChildren<QMessageBox*>())
                QTest::keyClick(box, Qt::Key_Return);
        });
        window.WaitForOpenBoxes();
        EXPECT_TRUE(waitedForTheBoxes);
        EXPECT_EQ(OpenBoxes(window), 0);
        patience.stop();
    }
}

// The benchmark's database of `megabytes` MiB (bench/make_db: a third of its rows kept, swept).
void CreateBenchmarkDatabase(const std::string& path, int megabytes) {
    const std::string command = std::string(TARSEL_DEFRAG_TEST_SOURCES) + "/../../bench/make_db " +
                                std::to_string(megabytes) + " '" + path + "' > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Indexes of several kinds on the benchmark's table, on whole numbers (whose builds the figure's
// mapping was measured on): the restore builds each after the data, so that near half the run
// passes after the backup's end.
void AddIndexes(const std::string& path) {
    const IsqlResult result =
        RunIsql(path, "create descending index rows_id_down on bench_rows (id);\n"
                      "create descending index rows_num_down on bench_rows (num);\n"
                      "create index rows_num_id on bench_rows (num, id);\n"
                      "create index rows_id_num on bench_rows (id, num);\n"
                      "create descending index rows_num_id_down on bench_rows (num, id);\n"
                      "create descending index rows_id_num_down on bench_rows (id, num);\n"
                      "commit;\n");
    ASSERT_EQ(result.status, 0) << result.output;
}

// One figure rises with the run's own time from the backup's start to the restore's end: at no
// moment does it stand further from the straight line between its first figure and its 100 than
// the tolerance. On this database a figure that stood still through the index builds and leapt to
// 100 at the end lies 45 points off that line; the figure as it is, 10 to 15 on a machine running
// nothing else or with two more processes keeping both cores busy, 24 at most beside the fault
// suite. The pace within each tenth is measured in bench/ (bench/progress), where a quiet machine
// can be had.
TEST(RunThroughWindow, TheFigureRisesWithTheRunsTimeFromTheBackupsStartToTheRestoresEnd) {
    constexpr double Tolerance = 32;
    TempFolder folder;
    TempFolder temporary;
    ::setenv("TMPDIR", temporary.path().c_str(), 1);
    const std::string db = folder / "baza.fdb";
    CreateBenchmarkDatabase(db, 150);
    AddIndexes(db);

    RecordingBoxes boxes;
    InstallBoxes(&boxes);
    TfrmBackup window;
    window.show();
    window.BazaEd->SetFileName(db);
    // Every figure the bar showed, with when it first stood there.
    std::vector<std::pair<double, int>> figures;
    QElapsedTimer clock;
    clock.start();
    const auto look = [&] {
        const int figure = window.PostepBar->isTextVisible() ? window.PostepBar->value() : -1;
        if (figure >= 0 && (figures.empty() || figures.back().second != figure))
            figures.emplace_back(clock.nsecsElapsed() / 1e9, figure);
    };
    QObject::connect(&window, &TfrmBackup::ProgressChanged, look);
    QTimer poke;
    poke.setInterval(5);
    QObject::connect(&poke, &QTimer::timeout, look);
    poke.start();
    QTest::mouseClick(window.ArchiwBtn, Qt::LeftButton);
    poke.stop();
    look();
    InstallBoxes(nullptr);
    ::unsetenv("TMPDIR");

    ASSERT_TRUE(window.LastOutcome().has_value());
    ASSERT_EQ(window.LastOutcome()->kind, RunOutcome::Kind::Succeeded)
        << window.LastOutcome()->failureText;
    ASSERT_GE(figures.size(), 10u) << "too few figures to judge a pace";
    ASSERT_EQ(figures.back().second, 100);
    const double start = figures.front().first;
    const double end = figures.back().first;
    ASSERT_GT(end, start);
    std::string timeline;
    double worst = 0;
    const auto line = [&](double at) { return 100 * (at - start) / (end - start); };
    for (std::size_t i = 0; i < figures.size(); ++i) {
        const auto [at, figure] = figures[i];
        // As it first stood, and as it still stood just before the next figure replaced it.
        worst = std::max(worst, std::abs(figure - line(at)));
        if (i + 1 < figures.size())
            worst = std::max(worst, std::abs(figure - line(figures[i + 1].first)));
        timeline += std::to_string(figure) + " % at " + std::to_string(at - start) + " s; ";
    }
    EXPECT_LE(worst, Tolerance) << timeline;
    std::printf("the figure's furthest from the run's time: %.1f points over %.2f s\n", worst,
                end - start);
}

// Boxes that answer the move's question as told, and record it.
class AnsweringBoxes : public MessageBoxes {
public:
    explicit AnsweringBoxes(bool yes) : yes_(yes) {}
    std::vector<std::string> questions;
    void Show(QWidget*, Kind, const std::string&, const std::string&) override {}
    bool Ask(QWidget*, const std::string& caption, const std::string&) override {
        questions.push_back(caption);
        return yes_;
    }

private:
    bool yes_;
};

// Where the run refuses a Firebird 3 file under Firebird 4, the window asks, and moves it only on
// the user's yes.
TEST(RunThroughWindow, AFirebird3FileIsMovedOnlyWhenTheUserSaysYes) {
    bool missing = false;
    if (Installed().series != "4.0" ||
        Firebird3RootRefusal(Firebird3RootBeside(ClientLibraryFile()), missing))
        GTEST_SKIP() << "the move needs Firebird 4 (Debian 13) with Firebird 3's engine beside "
                        "(firebird3.0-server-core)";
    for (const bool yes : {false, true}) {
        TempFolder folder;
        TempFolder temporary;
        ::setenv("TMPDIR", temporary.path().c_str(), 1);
        const std::string db = folder / "kadry.fdb";
        const IsqlResult made =
            RunFirebird3Isql("create database '" + db +
                             "' user 'SYSDBA' password 'x';\n"
                             "create table t (i integer);\ninsert into t values (7);\ncommit;\n");
        ASSERT_EQ(made.status, 0) << made.output;
        AnsweringBoxes boxes(yes);
        InstallBoxes(&boxes);
        TfrmBackup window;
        window.show();
        window.BazaEd->SetFileName(db);
        QTest::mouseClick(window.ArchiwBtn, Qt::LeftButton);
        InstallBoxes(nullptr);
        ::unsetenv("TMPDIR");
        EXPECT_EQ(boxes.questions, std::vector<std::string>{MoveFormatCaption}) << yes;
        ASSERT_TRUE(window.LastOutcome().has_value());
        EXPECT_EQ(window.LastOutcome()->kind,
                  yes ? RunOutcome::Kind::Succeeded : RunOutcome::Kind::Failed)
            << window.LastOutcome()->failureText;
        const std::optional<OdsVersion> ods = OdsOfHeaderPage(ReadAll(db).substr(0, 96));
        EXPECT_EQ(ods, (yes ? OdsVersion{13, 0} : OdsVersion{12, 0}));
        EXPECT_EQ(std::filesystem::exists(folder / "kadry.bak"), yes);
        // The kept original is named where the window shows the safety copy.
        if (yes) {
            EXPECT_NE(window.KopiaLbl->Text().find("kadry.bak"), std::string::npos);
        }
    }
}

} // namespace
} // namespace tarsel

int main(int argc, char** argv) {
    // A run's child for Firebird 3's part of a move, started through this program's own file.
    if (const char* job = std::getenv(tarsel::Firebird3JobVariable))
        ::_exit(tarsel::RunFirebird3Job(job, argc, argv));
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    const tarsel::test::QtRuntimeFolder runtime; // outlives the application object
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    tarsel::ShutdownClientLibraries();
    return result;
}
