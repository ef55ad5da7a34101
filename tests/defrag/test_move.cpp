// The move of a Firebird 3 database to Firebird 4's format (/U), whole runs: Firebird 3 makes the
// database, the run moves it, and Firebird 3's reading of the original (kept as ".bak") and
// Firebird 4's of the moved database must agree. Needs Firebird 4 (Debian 13) with Firebird 3's
// engine and tools beside it (firebird3.0-server-core, firebird3.0-utils).

#include "DefragTestSupport.h"
#include "defrag/Globals.h"
#include "safety/DiskFormatMove.h"
#include "safety/Firebird3Root.h"
#include "safety/Names.h"
#include "services/ClientLibrary.h"
#include "services/DatabaseInspector.h"
#include "services/StoredSettings.h"
#include "support/InstalledFirebird.h"
#include "support/ShellOutput.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

using namespace tarsel;
using namespace tarsel::test;

namespace {

// Why the move can't be tested here; empty where it can.
std::string WhyNoMove() {
    if (Installed().series != "4.0")
        return "the move needs Firebird 4 (Debian 13); this system's Firebird is " +
               Installed().series + ", which opens Firebird 3's files itself";
    bool missing = false;
    if (const auto refusal =
            Firebird3RootRefusal(Firebird3RootBeside(ClientLibraryFile()), missing))
        return "Firebird 3's engine is not usable here (firebird3.0-server-core): " + *refusal;
    if (!std::filesystem::exists("/usr/lib/firebird/3.0/bin/isql-fb"))
        return "Firebird 3's tools are not installed (firebird3.0-utils)";
    return {};
}

std::optional<OdsVersion> OdsOf(const std::string& path) {
    return OdsOfHeaderPage(ReadAll(path).substr(0, 96));
}

// What both engines read alike of a database: rows, indexes and their state, grants, comments,
// owner and settings the query shows.
constexpr char kReading[] =
    "set list on;\n"
    "select count(*) n, sum(id) s, list(name, '|') names from parts;\n"
    "select trim(rdb$index_name) i, coalesce(rdb$index_inactive, 0) off from rdb$indices\n"
    "  where rdb$relation_name = 'PARTS' order by 1;\n"
    "select trim(rdb$user) u, trim(rdb$privilege) p, trim(rdb$relation_name) r\n"
    "  from rdb$user_privileges where rdb$relation_name in ('PARTS', 'KIEROWNIK')\n"
    "  and rdb$user <> 'ALICE' order by 1, 2, 3;\n"
    "select cast(rdb$description as varchar(100)) d from rdb$relations\n"
    "  where rdb$relation_name = 'PARTS';\n"
    "select cast(rdb$description as varchar(100)) d from rdb$character_sets\n"
    "  where rdb$character_set_name = 'UTF8';\n"
    "select trim(rdb$owner_name) o from rdb$relations where rdb$relation_name = 'PARTS';\n";

void MakeFirebird3Database(const std::string& path) {
    const IsqlResult made =
        RunFirebird3Isql("create database '" + path +
                         "' user 'ALICE' password 'x' page_size 16384;\n"
                         "create table parts (id integer not null primary key, name varchar(80));\n"
                         "create index parts_name on parts (name);\n"
                         "create descending index parts_down on parts (id);\n"
                         "create role kierownik;\n"
                         "commit;\n"
                         "insert into parts values (1, 'zębatka');\n"
                         "insert into parts values (2, 'koło');\n"
                         "insert into parts values (3, 'oś');\n"
                         "alter index parts_name inactive;\n"
                         "comment on table parts is 'czesci maszyn';\n"
                         "comment on character set utf8 is 'znaki';\n"
                         "grant select on parts to kierownik;\n"
                         "grant update on parts to user bob;\n"
                         "commit;\n");
    ASSERT_EQ(made.status, 0) << made.output;
    for (const char* setting : {"-h 4321", "-buffers 333", "-w async"}) {
        int status = -1;
        const std::string set = ShellOutput(
            Firebird3Tool("gfix") + " -user SYSDBA " + setting + " '" + path + "' 2>&1", status);
        ASSERT_EQ(status, 0) << setting << ": " << set;
    }
}

class MoveTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = WhyNoMove(); !why.empty())
            GTEST_SKIP() << why;
        AutoStart = false;
    }
    TempFolder folder;
    TempFolder temporary;
};

} // namespace

TEST_F(MoveTest, AFirebird3DatabaseBecomesOds13AndTheSameDatabase) {
    const std::string database = folder / "kadry.fdb";
    MakeFirebird3Database(database);
    const std::string original = ReadAll(database);
    const IsqlResult before = RunFirebird3Isql("connect '" + database + "';\n" + kReading);
    ASSERT_EQ(before.status, 0) << before.output;
    for (const char* seen :
         {"zębatka|koło|oś", "PARTS_NAME", "KIEROWNIK", "BOB", "czesci maszyn", "znaki", "ALICE"})
        ASSERT_NE(before.output.find(seen), std::string::npos) << seen << " in " << before.output;
    ASSERT_EQ(OdsOf(database), (OdsVersion{12, 0}));

    WholeRun run(database, temporary.path());
    run.window.moveFormat = true;
    const RunOutcome outcome = run.Run();
    ASSERT_EQ(outcome.kind, RunOutcome::Kind::Succeeded) << outcome.failureText;
    EXPECT_TRUE(outcome.moved);

    EXPECT_EQ(OdsOf(database), (OdsVersion{13, 0}));
    // The original as the run's lock found it (the first look's engine wrote only its counters),
    // which Firebird 3 reads as before.
    const std::string copy = folder / "kadry.bak";
    EXPECT_EQ(OdsOf(copy), (OdsVersion{12, 0}));
    EXPECT_EQ(ReadAll(copy).size(), original.size());
    const IsqlResult kept = RunFirebird3Isql("connect '" + copy + "';\n" + kReading);
    EXPECT_EQ(kept.output, before.output);
    const IsqlResult after = RunIsql(database, kReading);
    ASSERT_EQ(after.status, 0) << after.output;
    EXPECT_EQ(after.output, before.output);
    const DatabaseFacts facts = InspectDatabase(LoadClientLibrary(), database);
    EXPECT_EQ(facts.owner, "ALICE");
    EXPECT_EQ(facts.pageSize, 16384);
    EXPECT_EQ(facts.sweepInterval, 4321);
    EXPECT_EQ(facts.pageBuffers, 333);
    EXPECT_FALSE(facts.forcedWrites);
    bool closingNote = false;
    for (const std::string& line : run.window.log)
        closingNote = closingNote || line.find("DataTypeCompatibility") != std::string::npos;
    EXPECT_TRUE(closingNote);
    // Nothing of the run's is left in its temporary folder.
    for (const std::string& left : FolderEntries(temporary.path()))
        ADD_FAILURE() << "left in the temporary folder: " << left;
}

// A read-only database stays read-only, one in single-user shutdown stays so.
TEST_F(MoveTest, ReadOnlyAndShutDownDatabasesKeepTheirState) {
    const struct {
        const char* gfix;
        bool readOnly;
        int shutdownMode;
    } cases[] = {
        {"-mode read_only", true, 0},
        {"-shut single -force 0", false, 2},
    };
    for (const auto& c : cases) {
        const std::string database = folder / (std::string(c.readOnly ? "ro" : "shut") + ".fdb");
        MakeFirebird3Database(database);
        int status = -1;
        const std::string set = ShellOutput(
            Firebird3Tool("gfix") + " -user SYSDBA " + c.gfix + " '" + database + "' 2>&1", status);
        ASSERT_EQ(status, 0) << set;
        WholeRun run(database, temporary.path());
        run.window.moveFormat = true;
        const RunOutcome outcome = run.Run();
        ASSERT_EQ(outcome.kind, RunOutcome::Kind::Succeeded)
            << c.gfix << ": " << outcome.failureText;
        const DatabaseFacts facts = InspectDatabase(LoadClientLibrary(), database);
        EXPECT_EQ(facts.odsMajor, 13) << c.gfix;
        EXPECT_EQ(facts.readOnly, c.readOnly) << c.gfix;
        EXPECT_EQ(facts.shutdownMode, c.shutdownMode) << c.gfix;
    }
}

// Refused with nothing changed: a file already in Firebird 4's format, one of an older Firebird.
TEST_F(MoveTest, WhatCantBeMovedIsRefusedAndLeftAlone) {
    const std::string current = folder / "nowa.fdb";
    ASSERT_TRUE(CreateSmallDatabase(current));
    const std::string older = folder / "stara.fdb";
    std::string bytes = ReadAll(current);
    bytes[18] = 0x0B; // ODS 11, as Firebird 2.5 wrote it
    WriteAll(older, bytes);
    const struct {
        std::string path;
        const char* says;
    } cases[] = {{current, "nie ma czego przenosić"}, {older, "starszy niż ODS 12"}};
    for (const auto& c : cases) {
        const std::string contents = ReadAll(c.path);
        WholeRun run(c.path, temporary.path());
        run.window.moveFormat = true;
        const RunOutcome outcome = run.Run();
        EXPECT_EQ(outcome.kind, RunOutcome::Kind::Failed) << c.path;
        EXPECT_NE(outcome.failureText.find(c.says), std::string::npos) << outcome.failureText;
        EXPECT_EQ(ReadAll(c.path), contents) << c.path;
        EXPECT_FALSE(std::filesystem::exists(folder / "nowa.bak"));
    }
}

// Without /U, a Firebird 3 file is refused as before, and the window is told it may offer the move.
TEST_F(MoveTest, ACompactionOfAFirebird3FileOffersTheMove) {
    const std::string database = folder / "kadry.fdb";
    MakeFirebird3Database(database);
    const std::string original = ReadAll(database);
    WholeRun run(database, temporary.path());
    const RunOutcome outcome = run.Run();
    EXPECT_EQ(outcome.kind, RunOutcome::Kind::Failed);
    EXPECT_TRUE(outcome.moveOffered) << outcome.failureText;
    EXPECT_TRUE(ReadAll(database) == original);
}

// A window that ends the process, as a kill does, when the run shows `text` (or reaches `point`).
class KilledAt : public FakeRunWindow {
public:
    explicit KilledAt(std::string text) : text_(std::move(text)) {}
    void SetInfo(const std::string& text) override {
        if (text.rfind(text_, 0) == 0)
            ::raise(SIGKILL);
        FakeRunWindow::SetInfo(text);
    }

private:
    std::string text_;
};

// Killed at any moment, the move leaves the Firebird 3 database whole under its name (until the
// swap), or the moved one there and the original as ".bak"; the next run moves it.
TEST_F(MoveTest, AKillAtAnyMomentLeavesTheDatabaseWholeUnderItsName) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string database = folder / "kadry.fdb";
    MakeFirebird3Database(database);
    const IsqlResult before = RunFirebird3Isql("connect '" + database + "';\n" + kReading);
    ASSERT_EQ(before.status, 0) << before.output;
    for (const std::string_view moment :
         {RunTexts::CopyingTo, RunTexts::BackingUp, RunTexts::Restoring, RunTexts::RestoreOk,
          RunTexts::CopyingBack}) {
        EXPECT_EXIT(
            {
                KilledAt window{std::string(moment)};
                window.fileName = database;
                window.moveFormat = true;
                TIBBackupService backup;
                TIBRestoreService restore;
                ConfigureBackupService(backup);
                ConfigureRestoreService(restore);
                RunEnvironment environment = RunEnvironment::System();
                environment.temporaryFolder = [this] { return temporary.path() + "/"; };
                ArchiwRun(window, backup, restore, environment);
                std::_Exit(0);
            },
            ::testing::KilledBySignal(SIGKILL), "")
            << moment;
        ASSERT_EQ(OdsOf(database), (OdsVersion{12, 0})) << moment;
        EXPECT_EQ(RunFirebird3Isql("connect '" + database + "';\n" + kReading).output,
                  before.output)
            << moment;
    }
    WholeRun run(database, temporary.path());
    run.window.moveFormat = true;
    const RunOutcome outcome = run.Run();
    ASSERT_EQ(outcome.kind, RunOutcome::Kind::Succeeded) << outcome.failureText;
    EXPECT_EQ(RunIsql(database, kReading).output, before.output);
    // What the killed runs left (their copies for Firebird 3's engine, its locks) is gone.
    for (const std::string& left : FolderEntries(temporary.path()))
        ADD_FAILURE() << "left in the temporary folder: " << left;
    EXPECT_EQ(FolderEntries(folder.path()), (std::vector<std::string>{"kadry.bak", "kadry.fdb"}));
}

// Where the installed Firebird is 3 (Debian 12), there is no newer format to move to.
TEST(MoveWithoutFirebird4, IsRefusedAndChangesNothing) {
    if (Installed().series != "3.0")
        GTEST_SKIP() << "Firebird " << Installed().series << " is installed: the move is possible";
    TempFolder folder, temporary;
    const std::string database = folder / "baza.fdb";
    ASSERT_TRUE(CreateSmallDatabase(database));
    const std::string contents = ReadAll(database);
    WholeRun run(database, temporary.path());
    run.window.moveFormat = true;
    const RunOutcome outcome = run.Run();
    EXPECT_EQ(outcome.kind, RunOutcome::Kind::Failed);
    EXPECT_NE(outcome.failureText.find("wymaga Firebirda 4"), std::string::npos)
        << outcome.failureText;
    EXPECT_TRUE(ReadAll(database) == contents);
    EXPECT_FALSE(std::filesystem::exists(folder / "baza.bak"));
}
