// One whole run through the real window on the offscreen platform: the action button is clicked
// on a fragmented database, and while the jobs run the window is poked as a user would.

#include "DefragTestSupport.h"
#include "safety/Names.h"
#include "services/ClientLibrary.h"
#include "support/TempFolder.h"
#include "window/FilenameEdit.h"
#include "window/MainWindow.h"
#include "window/MessageBoxes.h"
#include "window/StatusLabel.h"

#include <QApplication>
#include <QCheckBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>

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
    int fallingFigures = 0; // a figure below the one before it in the same phase
    std::set<std::string> infoTexts;
    std::pair<std::string, int> last; // the phase and the bar's figure (-1: none) at the last tick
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
        if (seen.last.first == info && figure < seen.last.second)
            ++seen.fallingFigures;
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
    EXPECT_EQ(window.PostepBar->value(), 100);
    EXPECT_NE(window.CzasLbl->Text().find(" (zakończono)"), std::string::npos)
        << window.CzasLbl->Text();
    EXPECT_EQ(boxes.captions.size(), 1u); // the about box, and no second run's error box
}

} // namespace
} // namespace tarsel

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    const tarsel::test::QtRuntimeFolder runtime; // outlives the application object
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    tarsel::ShutdownClientLibraries();
    return result;
}
