// The run's child that does Firebird 3's part of a move (defrag/Firebird3Child.h): started through
// this program's own file (EngineTestMain hands it its job), with Firebird 3's root. On Debian 12
// that root is the installed one; on Debian 13 firebird3.0-server-core's, beside Firebird 4.

#include "DefragTestSupport.h"
#include "defrag/BackupPipe.h"
#include "defrag/Firebird3Child.h"
#include "safety/Firebird3Root.h"
#include "services/ClientLibrary.h"
#include "services/DatabaseInspector.h"
#include "services/Errors.h"
#include "support/InstalledFirebird.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

using namespace tarsel;
using namespace tarsel::test;

namespace {

// Firebird 3's engine for a child, its locks in `folder`; nothing where it is not installed.
std::optional<Firebird3Engine> Firebird3In(const TempFolder& folder) {
    const std::string root = Firebird3RootBeside(ClientLibraryFile());
    bool missing = false;
    if (Firebird3RootRefusal(root, missing))
        return std::nullopt;
    return Firebird3Engine{root, folder.path()};
}

// A database Firebird 3 made, with an inactive index and a comment.
void MakeFirebird3Database(const std::string& path) {
    const IsqlResult made =
        RunFirebird3Isql("create database '" + path +
                         "' user 'SYSDBA' password 'x' page_size 8192;\n"
                         "create table parts (id integer not null primary key, name varchar(80));\n"
                         "create index parts_name on parts (name);\n"
                         "commit;\n"
                         "insert into parts values (1, 'zębatka');\n"
                         "alter index parts_name inactive;\n"
                         "comment on table parts is 'części';\n"
                         "commit;\n");
    ASSERT_EQ(made.status, 0) << made.output;
}

} // namespace

TEST(Firebird3Child, EnvironmentNamesTheRootTheLocksAndTheJobOnce) {
    const char* environment[] = {"PATH=/usr/bin",        "FIREBIRD=/elsewhere",
                                 "FIREBIRD_LOCK=/tmp/x", "TARSEL_FIREBIRD3_JOB=backup",
                                 "FIREBIRD_TMP=/t",      nullptr};
    const std::vector<std::string> child = Firebird3ChildEnvironment(
        environment, {"/usr/lib/x86_64-linux-gnu/firebird/3.0", "/run/f/locks"}, "look");
    EXPECT_EQ(child, (std::vector<std::string>{
                         "PATH=/usr/bin", "FIREBIRD=/usr/lib/x86_64-linux-gnu/firebird/3.0",
                         "FIREBIRD_LOCK=/run/f/locks", "FIREBIRD_TMP=/run/f/locks",
                         "TARSEL_FIREBIRD3_JOB=look"}));
}

TEST(Firebird3Child, ChildLooksAtAFirebird3DatabaseAndStreamsItsBackup) {
    TempFolder folder, locks;
    const std::optional<Firebird3Engine> engine = Firebird3In(locks);
    if (!engine)
        GTEST_SKIP() << "Firebird 3's engine is not installed (firebird3.0-server-core)";
    const std::string database = folder / "f3.fdb";
    MakeFirebird3Database(database);

    DatabaseFacts facts;
    try {
        facts = LookWithFirebird3(*engine, database);
    } catch (const Exception& error) {
        FAIL() << error.Message();
    }
    EXPECT_EQ(facts.odsMajor, 12);
    EXPECT_EQ(facts.owner, "SYSDBA");
    EXPECT_FALSE(facts.fileId.empty());
    EXPECT_EQ(facts.activeUserIndexes, 1); // the primary key's; parts_name is inactive
    // Where Firebird 3 is the installed series, the process's own engine reads the same facts.
    // (but for the process that serves the attachment, the child itself).
    if (Installed().series == "3.0") {
        DatabaseFacts own = InspectDatabase(LoadClientLibrary(), database);
        own.serverPid = facts.serverPid;
        EXPECT_EQ(facts, own);
    }
    EXPECT_EQ(facts.pageSize, 8192);
    EXPECT_FALSE(facts.throughServer);

    BackupPipe pipe(folder / "backup.pipe");
    Firebird3Backup backup(*engine, database, pipe.Path());
    std::string stream;
    // The child's reading, which the run counts as the backup's work before its first bytes.
    std::int64_t childRead = 0;
    for (std::string bytes; !(bytes = pipe.Read(65536, [&] { return backup.Ended(); })).empty();) {
        stream += bytes;
        childRead = std::max(childRead, backup.BytesRead());
    }
    while (!backup.Ended())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    try {
        backup.RaiseFailure();
    } catch (const Exception& error) {
        FAIL() << error.Message();
    }
    EXPECT_GT(childRead, 0);
    // A backup stream begins with its own record (0), the format attribute first (2).
    ASSERT_GT(stream.size(), 1000u);
    EXPECT_EQ(stream[0], 0);
    EXPECT_NE(stream.find("PARTS"), std::string::npos);
    EXPECT_NE(stream.find("zębatka"), std::string::npos);
}

// The child's failure comes back as the engine's own error, with its code, as if the run's own
// engine had met it.
TEST(Firebird3Child, EngineErrorsComeBackWithTheirCodes) {
    TempFolder folder, locks;
    const std::optional<Firebird3Engine> engine = Firebird3In(locks);
    if (!engine)
        GTEST_SKIP() << "Firebird 3's engine is not installed (firebird3.0-server-core)";
    try {
        LookWithFirebird3(*engine, folder / "none.fdb");
        FAIL() << "a missing database was looked at";
    } catch (const EIBInterBaseError& error) {
        EXPECT_EQ(error.IBErrorCode(), 335544344L) << error.Message(); // isc_io_error
        EXPECT_NE(error.Message().find(folder / "none.fdb"), std::string::npos) << error.Message();
    }
    EXPECT_THROW(RaiseChildFailure(9, ""), EIBClientError); // killed by SIGKILL
    EXPECT_NO_THROW(RaiseChildFailure(0, "ignored"));
}
