// The one line per program run in the system log: its text from a table of records, and how the
// journal gathers it from the runs, errors and signals of one program run.
#include "app/Journal.h"
#include "app/JournalLine.h"

#include <gtest/gtest.h>

#include <csignal>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tarsel::JournalRecord;
using tarsel::JournalRun;
using Mode = tarsel::JournalRecord::Mode;

// The size label exactly as the run leaves it after a success and after the backup only.
const std::string BothSizes =
    "Rozmiar pliku\rprzed defragmentacją: 1 234 KB.\r\npo defragmentacji: 800 KB.";
const std::string SizeBeforeOnly = "Rozmiar pliku\rprzed defragmentacją: 5242 880 KB.";

// Each case gives JournalLine a record built as {mode, runs, note, exit code}, each run as {file,
// size label, error text, duration}, and a password, and expects the exact line. Durations are
// shown in seconds to one decimal: 12345ms gives "12.3 s", 61950ms gives "62.0 s" and 40ms gives
// "0.0 s". The two sizes are taken from the size label. When a run has error text, "failed:" and
// that text take the place of the sizes.
TEST(JournalLine, SaysWhatEachRunDidInOneLine) {
    struct Case {
        const char* what;
        JournalRecord record;
        std::string password;
        std::string line;
    };
    // The expected lines show these rules. A trailing full stop is dropped but an ellipsis is
    // kept. CR and LF become single spaces, and a trailing newline is removed. Inside the quotes,
    // quote and backslash are escaped and control bytes and bytes that are not UTF-8 become \xNN,
    // while Polish letters are kept. Each occurrence of the password, including back-to-back
    // repeats, becomes "***", and this masking happens before quoting. A note follows the runs, or
    // stands alone when there is no run. Mode Unknown has no prefix.
    const std::vector<Case> cases{
        {"automatic success",
         {Mode::Automatic, {{"/srv/baza.fdb", BothSizes, "", 12345ms}}, "", 0},
         "",
         "automatic: \"/srv/baza.fdb\": 1 234 KB -> 800 KB, 12.3 s; exit code 0"},
        {"failure text instead of the sizes",
         {Mode::Automatic, {{"/srv/brak.fdb", "", "Plik nie istnieje", 40ms}}, "", 2},
         "",
         "automatic: \"/srv/brak.fdb\": failed: Plik nie istnieje, 0.0 s; exit code 2"},
        {"a failure after the backup: the size before is not a success",
         {Mode::Automatic,
          {{"/srv/baza.fdb", SizeBeforeOnly,
            "Plik bazy danych został zmieniony w trakcie defragmentacji.", 61950ms}},
          "",
          2},
         "",
         "automatic: \"/srv/baza.fdb\": failed: Plik bazy danych został zmieniony w trakcie "
         "defragmentacji, 62.0 s; exit code 2"},
        {"several interactive runs, one line",
         {Mode::Interactive,
          {{"/a.fdb", BothSizes, "", 3100ms}, {"/b.fdb", "", "Plik nie istnieje", 0ms}},
          "",
          0},
         "",
         "interactive: \"/a.fdb\": 1 234 KB -> 800 KB, 3.1 s; \"/b.fdb\": failed: Plik nie "
         "istnieje, 0.0 s; exit code 0"},
        {"interactive without a run",
         {Mode::Interactive, {}, "", 0},
         "",
         "interactive: no run; exit code 0"},
        {"a note and no run",
         {Mode::Interactive, {}, "no display", 1},
         "",
         "interactive: no display; exit code 1"},
        {"a sentence's full stop makes no second mark, an ellipsis stays",
         {Mode::Automatic,
          {{"/a.fdb", "", "Nie można jako root.", 0ms}, {"/b.fdb", "", "Czekaj...", 0ms}},
          "Błąd.",
          1},
         "",
         "automatic: \"/a.fdb\": failed: Nie można jako root, 0.0 s; \"/b.fdb\": failed: "
         "Czekaj..., 0.0 s; Błąd; exit code 1"},
        {"a signal before the mode was known",
         {Mode::Unknown, {}, "stopped by SIGTERM", 143},
         "",
         "stopped by SIGTERM; exit code 143"},
        {"a multi-line engine error in one line",
         {Mode::Automatic,
          {{"/srv/baza.fdb", "", "I/O error during \"open\"\r\n-Error while trying to open\n",
            7ms}},
          "",
          1},
         "",
         "automatic: \"/srv/baza.fdb\": failed: I/O error during \"open\" -Error while trying to "
         "open, 0.0 s; exit code 1"},
        {"a file name cannot forge a line or end the quotes",
         {Mode::Automatic,
          {{"/x\n<11>tarsel: \"ok\\\t\x01.fdb", "", "Plik nie istnieje", 0ms}},
          "",
          2},
         "",
         "automatic: \"/x <11>tarsel: \\\"ok\\\\\\x09\\x01.fdb\": failed: Plik nie istnieje, 0.0 "
         "s; exit code 2"},
        {"bytes that are no UTF-8 are escaped, Polish letters kept",
         {Mode::Automatic,
          {{"/dane/\xB3\xF3"
            "dź\xC3.fdb",
            "", "Plik nie istnieje", 0ms}},
          "",
          2},
         "",
         "automatic: \"/dane/\\xB3\\xF3dź\\xC3.fdb\": failed: Plik nie istnieje, 0.0 s; exit "
         "code 2"},
        {"the password never reaches the line",
         {Mode::Automatic,
          {{"/srv/s3cret/baza.fdb", "", "login s3cret refused; s3crets3cret", 0ms}},
          "",
          1},
         "s3cret",
         "automatic: \"/srv/***/baza.fdb\": failed: login *** refused; ******, 0.0 s; exit code 1"},
        {"a password with a quote is masked before the quoting",
         {Mode::Automatic, {{"/srv/a\"b.fdb", BothSizes, "", 0ms}}, "", 0},
         "a\"b",
         "automatic: \"/srv/***.fdb\": 1 234 KB -> 800 KB, 0.0 s; exit code 0"},
    };
    // SCOPED_TRACE attaches the case's description to any failure raised inside this loop body.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tarsel::JournalLine(c.record, c.password), c.line);
    }
}

// The login file's password (Debian's SYSDBA.password) is kept out of the line beside the
// environment's, wherever it turns up.
TEST(JournalLine, EveryPasswordTheRunMayUseIsMasked) {
    // The file name holds the second password and the error text holds both, so each password has
    // to be masked in both places.
    const JournalRecord record{
        Mode::Automatic, {{"/srv/pliku7x.fdb", "", "login env5y or pliku7x refused", 0ms}}, "", 1};
    // This overload takes a list of passwords. The list includes an empty entry, and the expected
    // line shows that it masks nothing.
    EXPECT_EQ(tarsel::JournalLine(record, std::vector<std::string>{"env5y", "pliku7x", ""}),
              "automatic: \"/srv/***.fdb\": failed: login *** or *** refused, 0.0 s; exit code 1");
}

// Journals on a clock the test moves, writing into a list.
struct JournalFixture : ::testing::Test {
    // The journal reads the time from this value, and tests move it forward by adding durations.
    // It starts value-initialised at the clock's epoch.
    std::chrono::steady_clock::time_point now{};
    // Each line the journal writes, with its failed flag. ExpectOneLine requires exactly one
    // entry.
    std::vector<std::pair<bool, std::string>> written;

    // The clock and the writer lambdas capture this, so a Journal built here must not outlive the
    // fixture. The password source always returns a one-element list.
    tarsel::Journal NewJournal(const std::string& password) {
        return tarsel::Journal{
            [this] { return now; },
            [this](bool failed, const std::string& line) { written.emplace_back(failed, line); },
            [password] { return std::vector<std::string>{password}; }};
    }
    // This default journal masks "s3cret". Tests that need another password build their own with
    // NewJournal.
    tarsel::Journal journal = NewJournal("s3cret");

    // ASSERT_EQ returns from this helper alone, so a wrong count stops it before written[0] is
    // read.
    void ExpectOneLine(bool failed, const std::string& line) {
        ASSERT_EQ(written.size(), 1u);
        EXPECT_EQ(written[0].first, failed);
        EXPECT_EQ(written[0].second, line);
    }
};

// An automatic run is timed from Begin, not from RunStarted: 2 s plus 10 s gives "12.0 s". The
// written flag is false because the exit code is 0.
TEST_F(JournalFixture, AnAutomaticRunIsTimedFromTheStartAndWrittenOnceWithTheExitCode) {
    journal.Begin(true, "/srv/baza.fdb");
    now += 2s;
    journal.RunStarted("/srv/baza.fdb");
    now += 10s;
    journal.RunEnded(BothSizes, "");
    // The second Finish and the later Stopped must both write nothing, because only the first end
    // produces the line.
    journal.Finish(0);
    journal.Finish(0);
    journal.Stopped(SIGTERM); // a signal after the end adds nothing
    ExpectOneLine(false, "automatic: \"/srv/baza.fdb\": 1 234 KB -> 800 KB, 12.0 s; exit code 0");
}

// Failed before any RunStarted still names the file given to Begin. It is timed from Begin, giving
// 0.3 s, and the error's trailing full stop is dropped.
TEST_F(JournalFixture, AnErrorBeforeTheWindowEndsTheAutomaticRunWithItsMessage) {
    journal.Begin(true, "/srv/baza.fdb");
    now += 300ms;
    journal.Failed("InterBase library gds32.dll not found in the path.");
    journal.Finish(1);
    ExpectOneLine(true, "automatic: \"/srv/baza.fdb\": failed: InterBase library "
                        "gds32.dll not found in the path, 0.3 s; exit code 1");
}

// A RunEnded error followed by Failed with the same text must yield one failure, not two.
TEST_F(JournalFixture, AnErrorThatEndedARunIsNotRecordedTwice) {
    journal.Begin(true, "/srv/baza.fdb");
    journal.RunStarted("/srv/baza.fdb");
    journal.RunEnded("", "I/O error");
    journal.Failed("I/O error"); // the same error, on its way to the last-resort display
    journal.Finish(1);
    ExpectOneLine(true, "automatic: \"/srv/baza.fdb\": failed: I/O error, 0.0 s; exit code 1");
}

// Each interactive run is timed from its own RunStarted, so the minutes between runs are not
// counted: 3.0 s, then 0.0 s. The flag stays false with exit code 0 even though one run failed.
TEST_F(JournalFixture, InteractiveRunsAreEachTimedOnTheirOwn) {
    journal.Begin(false, "/a.fdb");
    now += 1min; // the user looks at the window first
    journal.RunStarted("/a.fdb");
    now += 3s;
    journal.RunEnded(BothSizes, "");
    now += 1min;
    journal.RunStarted("/b.fdb");
    journal.RunEnded("", "Plik nie istnieje");
    journal.Finish(0);
    ExpectOneLine(false, "interactive: \"/a.fdb\": 1 234 KB -> 800 KB, 3.0 s; \"/b.fdb\": "
                         "failed: Plik nie istnieje, 0.0 s; exit code 0");
}

// The exit code is 128 plus the signal number: SIGTERM 15 gives 143, SIGINT 2 gives 130 and SIGHUP
// 1 gives 129. With a run under way, the stop becomes that run's failure. With none, the stop
// stands in place of "no run".
TEST_F(JournalFixture, AStopSignalEndsTheRunUnderWayAndNamesTheSignal) {
    struct Case {
        bool runUnderWay;
        int signalNumber;
        std::string line;
    };
    const std::vector<Case> cases{
        {true, SIGTERM,
         "interactive: \"/a.fdb\": failed: stopped by SIGTERM, 4.0 s; exit code 143"},
        {false, SIGINT, "interactive: stopped by SIGINT; exit code 130"},
        {false, SIGHUP, "interactive: stopped by SIGHUP; exit code 129"},
    };
    for (const Case& c : cases) {
        // Each case uses a fresh journal with an empty password and an emptied list, so
        // ExpectOneLine sees only this case's line. The shared clock keeps advancing, which does
        // not matter because durations are differences.
        tarsel::Journal fresh = NewJournal("");
        written.clear();
        fresh.Begin(false, "/a.fdb");
        if (c.runUnderWay)
            fresh.RunStarted("/a.fdb");
        // The 4 s between RunStarted and Stopped is the "4.0 s" in the first case.
        now += 4s;
        fresh.Stopped(c.signalNumber);
        fresh.Finish(0); // the main thread's end after the signal's adds nothing
        ExpectOneLine(true, c.line);
    }
}

} // namespace
