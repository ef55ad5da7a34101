// A run given an alias of databases.conf, as Firebird's own tools take one: it works on the file
// the alias names, found through the configuration root the client library reads (the test's
// own). Its own process: the client reads that root once, when it is loaded.

#include "DefragTestSupport.h"
#include "defrag/Run.h"
#include "support/InstalledFirebird.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tarsel {
namespace {

using namespace test;

TEST(RunThroughAnAlias, CompactsTheFileTheAliasNamesOrSaysWhichFileIsMissing) {
    TempFolder folder, temporary;
    const std::filesystem::path root = std::filesystem::path(folder.path()) / "root";
    MakeFirebirdRoot(root, "");
    std::filesystem::create_directories(root / "bazy");
    const std::string database = folder / "kadry.fdb";
    std::ofstream(root / "databases.conf") << "# Bazy firmy\n"
                                           << "kadry = " << database << " # kadry i płace\n"
                                           << "{\n  DefaultDbCachePages = 100\n}\n"
                                           << "include bazy/*.conf\n";
    std::ofstream(root / "bazy" / "inne.conf") << "brak = $(this)/nie-ma.fdb\n";
    ::setenv("FIREBIRD", root.c_str(), 1);
    UseProgramsThatHonourTheRoot();
    CreateFragmentedDatabase(database, 3000);
    ASSERT_FALSE(Exists("kadry")) << "the test's folder holds a file of the alias's name";
    const std::string rows = RowsChecksum(database);
    struct stat before {};
    ASSERT_EQ(::stat(database.c_str(), &before), 0);

    const std::string names = "Alias kadry z pliku databases.conf oznacza plik " + database;
    WholeRun run("kadry", temporary.path(), /*copy=*/true);
    const RunOutcome outcome = run.Run();
    ASSERT_EQ(outcome.kind, RunOutcome::Kind::Succeeded) << outcome.failureText;
    ASSERT_FALSE(run.window.log.empty());
    EXPECT_EQ(run.window.log.front(), "info:" + names + ".");
    struct stat after {};
    ASSERT_EQ(::stat(database.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_LT(after.st_size, before.st_size);
    EXPECT_EQ(RowsChecksum(database), rows);
    // The safety copy lies beside the file, not in the current folder under the alias's name.
    EXPECT_TRUE(Exists(folder / "kadry.bak"));
    EXPECT_FALSE(Exists("kadry.bak"));
    EXPECT_TRUE(FolderEntries(temporary.path()).empty());

    const struct {
        const char* name;
        std::string failure;
    } refused[] = {
        {"brak", "Alias brak z pliku databases.conf oznacza plik " + (root / "bazy").string() +
                     "/nie-ma.fdb: Plik nie istnieje"},
        {"Kadry", "Plik nie istnieje"}, // an alias's name keeps its case
        {"place", "Plik nie istnieje"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WholeRun(c.name, temporary.path()).Run().failureText, c.failure);
    }
}

} // namespace
} // namespace tarsel
