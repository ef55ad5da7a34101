// The backup streamed straight into the restore: the same database comes back as through a backup
// file, and a failure in either job ends both, with the original untouched and nothing left over.

#include "DefragTestSupport.h"
#include "defrag/Globals.h"
#include "defrag/JobProgress.h"
#include "defrag/JobWait.h"
#include "defrag/Run.h"
#include "defrag/RunProgress.h"
#include "services/Errors.h"
#include "services/ServiceComponents.h"
#include "services/StoredSettings.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace tarsel {
namespace {

using namespace test;

std::string Shell(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe))
            output.append(buffer, got);
        ::pclose(pipe);
    }
    return output;
}

// Blobs of text and binary, inline and on pages of their own; a unique key, compound,
// descending, expression and foreign-key indexes; about 50 MB of rows, a third of them deleted.
std::string RichScript(const std::string& path) {
    return "create database '" + path + R"(' user 'SYSDBA' password 'x' page_size 8192;
create table docs (
  id integer not null primary key,
  code varchar(20) not null,
  title varchar(120),
  amount numeric(12,2),
  created timestamp,
  flag smallint,
  body blob sub_type text,
  data blob sub_type binary,
  constraint uq_docs_code unique (code));
create index ix_docs_title on docs (title);
create descending index ix_docs_amount on docs (amount);
create index ix_docs_created on docs (created);
create index ix_docs_flag_amount on docs (flag, amount);
create index ix_docs_upper_title on docs computed by (upper(title));
create table lines (
  id integer not null primary key,
  doc_id integer not null references docs (id) on delete cascade,
  qty integer,
  note varchar(60));
create index ix_lines_qty on lines (qty);
create sequence seq_docs;
commit;
set term ^;
execute block as
  declare i integer = 1;
  declare t varchar(120);
begin
  while (i <= 60000) do begin
    t = rpad('', 40 + mod(i * 7, 80), substring('abcdefghij' from 1 + mod(i, 9) for 2));
    insert into docs values (:i, 'K' || :i, :t, mod(:i * 37, 100000) / 100.0,
      dateadd(:i second to timestamp '2020-01-01 00:00:00'), mod(:i, 5),
      rpad('', 100 + mod(:i * 13, 200), 'tekst ' || :i || ' '),
      iif(mod(:i, 20) = 0, rpad('', 6000, ascii_char(mod(:i, 250) + 1)), null));
    insert into lines values (2 * :i, :i, mod(:i, 77), 'a' || :i);
    insert into lines values (2 * :i + 1, :i, mod(:i, 91), null);
    i = i + 1;
  end
end^
set term ;^
commit;
delete from docs where mod(id, 3) = 0;
commit;
alter sequence seq_docs restart with 777;
commit;
)";
}

const char* const RichChecksum =
    "set list on;\n"
    "select count(*) as docs_, sum(mod(hash(id || code || title || amount || created || flag), "
    "1000000007)) as docs_rows, sum(mod(hash(body), 1000000007)) as docs_text, "
    "sum(mod(hash(data), 1000000007)) as docs_binary from docs;\n"
    "select count(*) as lines_, sum(mod(hash(id || ':' || doc_id || ':' || qty || ':' || "
    "coalesce(note, '-')), 1000000007)) as lines_rows from lines;\n"
    "select gen_id(seq_docs, 0) as seq_docs_value from rdb$database;\n";

struct Snapshot {
    std::string metadata;
    std::string rows;
};

Snapshot Take(const std::string& database) {
    Snapshot snapshot{Shell("isql-fb -x -u SYSDBA -p x '" + database + "'"), {}};
    const IsqlResult rows = RunIsql(database, RichChecksum);
    EXPECT_EQ(rows.status, 0) << rows.output;
    snapshot.rows = rows.output;
    return snapshot;
}

std::int64_t SizeOf(const std::string& path) {
    return static_cast<std::int64_t>(std::filesystem::file_size(path));
}

// Damages data pages in the second half of the file (their type byte says "index page"): the
// backup meets one of them and fails with the engine's "wrong page type".
void DamageDataPages(const std::string& database, int pageSize) {
    std::fstream file(database, std::ios::in | std::ios::out | std::ios::binary);
    const std::int64_t pages = SizeOf(database) / pageSize;
    int damaged = 0;
    for (std::int64_t page = pages / 2; page < pages; ++page) {
        file.seekg(page * pageSize);
        if (file.get() != 5 /* data page */ || page % 4 != 0)
            continue;
        file.seekp(page * pageSize);
        file.put(7 /* b-tree page */);
        ++damaged;
    }
    ASSERT_GT(damaged, 0);
}

class StreamedJobs : public ::testing::Test {
protected:
    TempFolder folder;
    TempFolder temporary;
};

// The same database through the stream and through a backup file: the same metadata, the same
// rows and blobs, the same sequence.
TEST_F(StreamedJobs, TheStreamGivesTheSameDatabaseAsABackupFile) {
    const std::string master = folder / "master.fdb";
    const IsqlResult made = RunIsql("", RichScript(master));
    ASSERT_EQ(made.status, 0) << made.output;
    const Snapshot original = Take(master);
    ASSERT_NE(original.rows.find("DOCS_"), std::string::npos) << original.rows;
    const std::string db = folder / "baza.fdb";

    Snapshot through[2];
    std::int64_t sizes[2] = {};
    for (const bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "streamed" : "through a backup file");
        std::filesystem::copy_file(master, db, std::filesystem::copy_options::overwrite_existing);
        WholeRun run(db, temporary.path());
        run.environment.streamJobs = streamed;
        const RunOutcome outcome = run.Run();
        ASSERT_EQ(outcome.kind, RunOutcome::Kind::Succeeded) << outcome.failureText;
        through[streamed] = Take(db);
        sizes[streamed] = SizeOf(db);
        EXPECT_TRUE(FolderEntries(temporary.path()).empty());
    }
    EXPECT_LT(sizes[1], SizeOf(master));
    EXPECT_EQ(sizes[1], sizes[0]);
    EXPECT_EQ(through[1].metadata, through[0].metadata);
    EXPECT_EQ(through[1].rows, through[0].rows);
    EXPECT_EQ(through[1].rows, original.rows);
}

// The engine's verbose restore names each table's indexes before its data and each index as it
// builds it, as the run's one figure reads them: two tables of rows, three indexes.
TEST_F(StreamedJobs, TheRestoresOwnReportNamesTheIndexesItBuilds) {
    const std::string db = folder / "baza.fdb";
    const IsqlResult made = RunIsql("", "create database '" + db + R"(' user 'SYSDBA' password 'x';
create table big (id integer not null primary key, txt varchar(200));
create index big_txt on big (txt);
create table small (id integer not null primary key);
commit;
set term ^;
execute block as declare i integer = 0;
begin
  while (i < 20000) do begin
    insert into big values (:i, rpad('', 150, :i));
    if (mod(i, 10) = 0) then insert into small values (:i);
    i = i + 1;
  end
end^
set term ;^
commit;
)");
    ASSERT_EQ(made.status, 0) << made.output;
    const std::string backupFile = temporary / "baza.fbk";
    const std::string gbak = Shell("gbak -b -user SYSDBA '" + db + "' '" + backupFile + "'");
    ASSERT_TRUE(std::filesystem::exists(backupFile)) << gbak;

    const std::string restored = temporary / "restored.fdb";
    const auto start = std::chrono::steady_clock::now();
    RestoreReport report([&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
    TIBRestoreService restore;
    ConfigureRestoreService(restore);
    restore.DatabaseName = {restored};
    restore.BackupFile = {backupFile};
    restore.Verbose = true;
    restore.OnOutput = [&](const std::string& output) { report.Feed(output); };
    restore.Attach();
    restore.ServiceStart();
    QueryUntilEnded(restore);
    restore.Detach();
    const RestoreReport::Work work = report.IndexWork();
    // The tables' data came in with their indexes named, and every build was seen to its end.
    EXPECT_GT(work.buildsPerDataSecond, 0) << restore.OutputSoFar();
    EXPECT_DOUBLE_EQ(work.endedShare, 1) << restore.OutputSoFar();
    EXPECT_GT(work.endedAt, 0);
}

// Failures in either job, in turn: a restore that runs out of room (the restored file may not grow
// past a limit) and a backup that meets a damaged page. Each run must end, both jobs with it,
// with the engine's error, the original untouched and nothing left in the temporary folder. The
// loop runs TARSEL_STREAM_FAILURE_RUNS times (4 unless set; the long check is 100).
TEST_F(StreamedJobs, AFailureInEitherJobEndsBothAndLeavesNothing) {
    const char* asked = std::getenv("TARSEL_STREAM_FAILURE_RUNS");
    const int runs = asked != nullptr && std::atoi(asked) > 0 ? std::atoi(asked) : 4;
    const std::string sound = folder / "sound.fdb";
    CreateFragmentedDatabase(sound, 40000);
    const std::string damaged = folder / "damaged.fdb";
    std::filesystem::copy_file(sound, damaged);
    DamageDataPages(damaged, 8192);
    const std::string checksum = RowsChecksum(sound);
    // A file that outgrows the limit fails its write (EFBIG) instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);

    for (int i = 0; i < runs; ++i) {
        const bool restoreFails = i % 2 == 0;
        SCOPED_TRACE((restoreFails ? "restore out of room, run " : "damaged page, run ") +
                     std::to_string(i));
        const std::string db = folder / "baza.fdb";
        std::filesystem::copy_file(restoreFails ? sound : damaged, db,
                                   std::filesystem::copy_options::overwrite_existing);
        struct stat before {};
        ASSERT_EQ(::stat(db.c_str(), &before), 0);
        WholeRun run(db, temporary.path());
        rlimit unlimited{};
        ::getrlimit(RLIMIT_FSIZE, &unlimited);
        if (restoreFails) {
            rlimit small = unlimited;
            small.rlim_cur = 1 << 20;
            ::setrlimit(RLIMIT_FSIZE, &small);
        }
        std::string error;
        const auto start = std::chrono::steady_clock::now();
        try {
            const RunOutcome outcome = run.Run();
            error = outcome.kind == RunOutcome::Kind::Failed ? outcome.failureText : "succeeded";
        } catch (const EIBError& e) {
            error = e.Message();
        }
        ::setrlimit(RLIMIT_FSIZE, &unlimited);
        const auto took = std::chrono::steady_clock::now() - start;

        EXPECT_NE(error.find(restoreFails ? "File too large" : "wrong page type"),
                  std::string::npos)
            << error;
        EXPECT_LT(took, std::chrono::seconds(60));
        struct stat after {};
        ASSERT_EQ(::stat(db.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the original was replaced";
        EXPECT_EQ(after.st_size, before.st_size);
        if (restoreFails) {
            EXPECT_EQ(RowsChecksum(db), checksum);
        }
        EXPECT_TRUE(FolderEntries(temporary.path()).empty());
        EXPECT_EQ(run.window.log.back(), "enabled:1");
    }
    EXPECT_EQ(RowsChecksum(sound), checksum);
}

// The restore can't even start (its account is refused before anything is sent) while the backup
// is already writing into the pipe: the backup must end too, and the restore's error pass out.
TEST_F(StreamedJobs, ARestoreThatCannotStartEndsTheBackupItWasToRead) {
    const std::string db = folder / "baza.fdb";
    CreateFragmentedDatabase(db, 40000);
    struct stat before {};
    ASSERT_EQ(::stat(db.c_str(), &before), 0);
    WholeRun run(db, temporary.path());
    run.environment.restoreAccount = [](const std::string&) {
        return std::optional<std::vector<std::string>>({"role=nobody"});
    };
    std::string error;
    try {
        run.Run();
    } catch (const EIBError& e) {
        error = e.Message();
    }
    EXPECT_EQ(error, "SPB Constant Unknown");
    struct stat after {};
    ASSERT_EQ(::stat(db.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(FolderEntries(temporary.path()).empty());
    EXPECT_EQ(run.window.log.back(), "enabled:1");
}

} // namespace
} // namespace tarsel
