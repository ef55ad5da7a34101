// The window at the scale factor that QT_SCALE_FACTOR sets for this process (CTest runs it at 1,
// 1.5 and 2): filled with the longest texts a run can write, nothing may be cut off or overlap,
// and a screenshot of it goes to the build's screenshot folder.

#include "defrag/Names.h"
#include "defrag/PlainErrors.h"
#include "window/FilenameEdit.h"
#include "window/MainWindow.h"
#include "window/StatusLabel.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

using namespace tarsel;

namespace {

std::string ScaleFactor() {
    const char* factor = std::getenv("QT_SCALE_FACTOR");
    return factor && *factor ? factor : "1";
}

// The text's own extent fits the label, and the label lies inside the window.
void ExpectWholeLabel(const TfrmBackup& window, const StatusLabel* label) {
    EXPECT_EQ(label->size(), label->ExtentOf(label->Text())) << label->objectName().toStdString();
    EXPECT_TRUE(window.rect().contains(label->geometry()))
        << label->objectName().toStdString() << " ends at " << label->geometry().right()
        << " in a window " << window.width() << " wide";
}

} // namespace

TEST(WindowScales, TheLongestTextsFitAndNothingOverlaps) {
    TfrmBackup window;
    window.BazaEd->SetFileName("/srv/moje dane/baza.fdb");
    window.KopiaCb->setChecked(true);
    window.show();
    const std::string largest = SizeFigureText(std::numeric_limits<std::int64_t>::max());
    window.SetSizes(std::string(RunTexts::SizeBefore) + largest + std::string(RunTexts::KB) +
                    std::string(RunTexts::SizeAfter) + largest + std::string(RunTexts::KB));
    // A 1.4 GB database and 512 MB free: a three-line failure text of realistic width.
    window.SetErrors(*TemporarySpaceShortage("/tmp/", 512ll << 20, 1405ll << 20));
    window.SetInfo("Rozpakowywanie pliku...");
    window.SetProgress(45);
    window.CzasLbl->SetText("Czas: 88:88:88 (przerwano)");
    window.UwagaLbl->SetText("Okno zostanie zamknięte po zakończeniu defragmentacji.");

    for (const StatusLabel* label : {window.rozmlbl, window.BledyLbl, window.Infolbl,
                                     window.CzasLbl, window.UwagaLbl, window.Label6})
        ExpectWholeLabel(window, label);
    for (const QWidget* control :
         {static_cast<QWidget*>(window.ArchiwBtn), static_cast<QWidget*>(window.KopiaCb),
          static_cast<QWidget*>(window.PostepBar)}) {
        const std::string name = control->objectName().toStdString();
        EXPECT_TRUE(window.rect().contains(control->geometry())) << name;
        EXPECT_GE(control->width(), control->sizeHint().width()) << name;
        EXPECT_GE(control->height(), control->sizeHint().height()) << name;
    }
    EXPECT_TRUE(window.rect().contains(window.BazaEd->geometry()));
    // The flat about button keeps its stored size: its one letter must fit inside.
    const QRect letter = QFontMetrics(window.aboutbtn->font()).tightBoundingRect("i");
    EXPECT_LE(letter.width(), window.aboutbtn->width());
    EXPECT_LE(letter.height(), window.aboutbtn->height());
    EXPECT_GE(window.BazaEd->height(), window.BazaEd->sizeHint().height());
    // Rows from top to bottom, none over the next.
    EXPECT_LT(window.KopiaCb->geometry().bottom(), window.BledyLbl->y());
    EXPECT_LT(window.BledyLbl->geometry().bottom(), window.Infolbl->y());
    EXPECT_LT(window.BledyLbl->geometry().right(), window.rozmlbl->x());
    EXPECT_LT(window.rozmlbl->geometry().bottom(), window.Infolbl->y());
    EXPECT_LT(window.Infolbl->geometry().bottom(), window.PostepBar->y());
    EXPECT_LT(window.PostepBar->geometry().right(), window.CzasLbl->x());
    EXPECT_LT(window.PostepBar->geometry().bottom(), window.UwagaLbl->y());
    EXPECT_LT(window.ArchiwBtn->geometry().bottom(), window.rozmlbl->y());

    const QImage shot = window.grab().toImage();
    EXPECT_EQ(shot.size(), window.size() * shot.devicePixelRatio());
    const QPoint onButton = window.ArchiwBtn->geometry().center() * shot.devicePixelRatio();
    EXPECT_NE(shot.pixel(5, 5), shot.pixel(onButton)) << "the picture is one colour";
    ASSERT_TRUE(QDir().mkpath(TARSEL_SCREENSHOT_DIR));
    const QString path = QString("%1/main-window-scale-%2.png")
                             .arg(TARSEL_SCREENSHOT_DIR, QString::fromStdString(ScaleFactor()));
    ASSERT_TRUE(shot.save(path)) << path.toStdString();
}
