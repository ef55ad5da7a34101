// The whole run on real databases with the embedded engine, the window replaced by a fake that
// records every text; seams of the run's environment stand in for faults the engine can't make.

#include "DefragTestSupport.h"
#include "defrag/Globals.h"
#include "defrag/Run.h"
#include "services/ClientLibrary.h"
#include "services/DatabaseInspector.h"
#include "services/Errors.h"
#include "services/ServiceComponents.h"
#include "services/StoredSettings.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarsel {
namespace {

using namespace test;
using namespace RunTexts;
using Log = std::vector<std::string>;

// The engine's threads must end before the process does.
class EngineShutdown : public ::testing::Environment {
public:
    void TearDown() override { ShutdownClientLibraries(); }
};
const auto* const engineShutdown = ::testing::AddGlobalTestEnvironment(new EngineShutdown);

std::string S(std::string_view text) {
    return std::string(text);
}

class RunTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sample_ = new TempFolder;
        CreateFragmentedDatabase(*sample_ / "sample.fdb", 20000);
        sampleChecksum_ = RowsChecksum(*sample_ / "sample.fdb");
    }
    static void TearDownTestSuite() {
        delete sample_;
        sample_ = nullptr;
    }

    void SetUp() override {
        ConfigureBackupService(backup);
        ConfigureRestoreService(restore);
        environment.temporaryFolder = [this] { return temporary.path() + "/"; };
        environment.clock = [] { return TimeOfDay{14, 5, 7}; };
        AutoStart = false;
    }
    void TearDown() override { AutoStart = false; }

    // A fresh copy of the fragmented sample database in the test's folder.
    std::string SampleDatabase(const TempFolder& where, const std::string& name = "baza.fdb") {
        const std::string path = where / name;
        std::filesystem::copy_file(*sample_ / "sample.fdb", path);
        return path;
    }
    RunOutcome Run(const std::string& fileName, bool copy = false) {
        window.fileName = fileName;
        window.copyTicked = copy;
        return ArchiwRun(window, backup, restore, environment);
    }
    void ExpectNothingLeftInTheTemporaryFolder() {
        EXPECT_TRUE(FolderEntries(temporary.path()).empty());
    }
    // The run's own folder inside the temporary folder, and the two names in it.
    std::string RunFolder() {
        const auto entries = FolderEntries(temporary.path());
        return entries.size() == 1 ? temporary / entries[0] : std::string();
    }

    static TempFolder* sample_;
    static std::string sampleChecksum_;
    TempFolder folder;
    TempFolder temporary;
    FakeRunWindow window;
    TIBBackupService backup;
    TIBRestoreService restore;
    RunEnvironment environment = RunEnvironment::System();
};
TempFolder* RunTest::sample_ = nullptr;
std::string RunTest::sampleChecksum_;

std::string SizeText(std::int64_t bytes) {
    return S(SizeBefore) + SizeFigureText(bytes) + S(KB);
}

TEST_F(RunTest, CompactsTheDatabaseKeepingEveryRowAndShowsEachPhase) {
    const std::string db = SampleDatabase(folder);
    const std::string original = ReadAll(db);
    WriteAll(folder / "baza.bak", "an older safety copy");

    const RunOutcome outcome = Run(db, /*copy=*/true);

    ASSERT_EQ(outcome.kind, RunOutcome::Kind::Succeeded) << outcome.failureText;
    const auto after = static_cast<std::int64_t>(std::filesystem::file_size(db));
    EXPECT_LT(after, static_cast<std::int64_t>(original.size()) / 2);
    EXPECT_EQ(RowsChecksum(db), sampleChecksum_);
    EXPECT_EQ(PageSizeOf(db), 8192);
    EXPECT_EQ(ReadAll(folder / "baza.bak"), original);
    EXPECT_EQ(FolderEntries(folder.path()).size(), 2u);
    ExpectNothingLeftInTheTemporaryFolder();
    EXPECT_EQ(DbFileName, db);
    EXPECT_EQ(CopyFileName, folder / "baza.bak");
    EXPECT_NE(BackupFileName.find("/baza.fdb 14-5-07.fbk"), std::string::npos);
    EXPECT_EQ(BackupFileName.rfind(temporary.path() + "/tarsel-", 0), 0u);

    const std::string sizeBefore = SizeText(static_cast<std::int64_t>(original.size()));
    const Log expected{
        "enabled:0",
        "info:" + S(CopyingTo) + folder / "baza.bak",
        "sizes:" + sizeBefore,
        "busy:1",
        "info:" + S(BackingUp),
        "busy:0",
        "info:" + S(BackupOk),
        "busy:1",
        "info:" + S(Restoring),
        "busy:0",
        "info:" + S(RestoreOk),
        "info:" + S(CopyingBack),
        "info:" + S(Done),
        "sizes:" + sizeBefore + S(SizeAfter) + SizeFigureText(after) + S(KB),
        "busy:0",
        "enabled:1",
    };
    EXPECT_EQ(window.log, expected);
    EXPECT_GT(window.waits, 0); // the window handled events during the jobs
    EXPECT_FALSE(backup.Active());
    EXPECT_FALSE(restore.Active());
}

} // namespace
} // namespace tarsel
