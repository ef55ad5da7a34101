// The whole run with a running Firebird server doing the jobs: a private server on loopback, the
// client library pointed at it as a user would. Its own process: the client reads that
// configuration once, when it is loaded.

#include "DefragTestSupport.h"
#include "defrag/PlainErrors.h"
#include "defrag/Run.h"
#include "services/ClientLibrary.h"
#include "services/DatabaseInspector.h"
#include "services/Errors.h"
#include "services/StoredSettings.h"
#include "support/InstalledFirebird.h"
#include "support/LoopbackServer.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>

extern char** environ;

namespace tarsel {
namespace {

using namespace test;

// The run's outcome, or "raised: " and the message of the error it raised.
RunOutcome Outcome(WholeRun&& run) {
    try {
        return run.Run();
    } catch (const Exception& error) {
        return {RunOutcome::Kind::Failed, "raised: " + error.Message()};
    }
}

// An isql-fb session attached to a database through the server (the client root of FIREBIRD) as
// SYSDBA, until it is destroyed: the server holds the database open meanwhile, as for any user.
class ServerSession {
public:
    explicit ServerSession(const std::string& database) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
        const std::string program = FirebirdProgram("isql-fb", "/usr/bin/isql-fb").string();
        // -b: the session ends at its first error, so that a refused attachment ends the wait.
        const char* argv[] = {
            program.c_str(),  "-q",   "-b", "-user", "SYSDBA", "-password", kServerPassword,
            database.c_str(), nullptr};
        const bool started = posix_spawn(&pid_, program.c_str(), &actions, nullptr,
                                         const_cast<char* const*>(argv), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
        if (!started) {
            pid_ = -1;
            return;
        }
        const std::string ask = "select 'GOTOWE' from rdb$database;\n";
        if (::write(input_, ask.data(), ask.size()) != static_cast<ssize_t>(ask.size()))
            return;
        char buffer[512];
        for (ssize_t got; output_text_.find("GOTOWE") == std::string::npos &&
                          (got = ::read(output_, buffer, sizeof buffer)) > 0;)
            output_text_.append(buffer, static_cast<std::size_t>(got));
    }
    ~ServerSession() {
        ::close(input_); // isql-fb ends at the end of its input
        ::close(output_);
        if (pid_ > 0)
            ::waitpid(pid_, nullptr, 0);
    }
    bool Attached() const { return output_text_.find("GOTOWE") != std::string::npos; }
    const std::string& Output() const { return output_text_; }

private:
    pid_t pid_ = -1;
    int input_ = -1, output_ = -1;
    std::string output_text_;
};

TEST(RunThroughAServer, KeepsTheOwnerAndStateOrRefusesBeforeAnythingIsWritten) {
    TempFolder folder, temporary;
    // Made with the embedded engine, before the client library is pointed at the server.
    const std::string ofJan = folder / "jan.fdb";
    ASSERT_EQ(RunIsql("", "create database '" + ofJan +
                              "' user 'JAN' password 'x';\n"
                              "create table t (i integer);\ncommit;\n")
                  .status,
              0);
    const std::string ofSysdba = folder / "sysdba.fdb";
    ASSERT_TRUE(CreateSmallDatabase(ofSysdba));
    ASSERT_EQ(std::system(("gfix -user SYSDBA -shut multi -force 0 '" + ofSysdba + "'").c_str()),
              0);
    const std::string janBytes = ReadAll(ofJan);
    // A read-only database's header counters never move, whoever attaches through the server.
    const std::string readOnly = folder / "tylko.fdb";
    ASSERT_TRUE(CreateSmallDatabase(readOnly));
    ASSERT_EQ(std::system(("gfix -user SYSDBA -mode read_only '" + readOnly + "'").c_str()), 0);

    // Databases whose users the server checks in the database itself: in one SYSDBA has the
    // server's password, in the other another one.
    const std::string ownAccounts = folder / "konta.fdb", otherPassword = folder / "haslo.fdb";
    ASSERT_TRUE(CreateSmallDatabase(ownAccounts));
    ASSERT_TRUE(CreateSmallDatabase(otherPassword));
    // A database that maps the server's SYSDBA to an account of its own without its rights. For
    // any plugin: Firebird 3 logs in with Srp, Firebird 4 with Srp256, and a mapping for one
    // plugin leaves the other's login as it is.
    const std::string mapped = folder / "mapa.fdb";
    ASSERT_TRUE(CreateSmallDatabase(mapped));
    ASSERT_EQ(RunIsql(mapped, "create mapping na_piotra using any plugin from user SYSDBA to user "
                              "PIOTR;\ncommit;\n")
                  .status,
              0);
    // One that a session through the server will hold.
    const std::string busy = folder / "zajeta.fdb";
    ASSERT_TRUE(CreateSmallDatabase(busy));
    LoopbackServer server;
    if (const std::string why = server.Start(
            folder, "konta = " + ownAccounts + "\n{\n  SecurityDatabase = konta\n}\nhaslo = " +
                        otherPassword + "\n{\n  SecurityDatabase = haslo\n}\n");
        !why.empty())
        GTEST_SKIP() << "SKIPPED: no Firebird server: " << why;
    // The server's account must pass the temporary folder, as it passes /tmp.
    ASSERT_EQ(server.LetThrough(temporary.path()), "");
    // In konta also ANNA, an account of that database alone, without its owner's rights.
    for (const auto& [alias, password, more] :
         {std::tuple{"konta", kServerPassword,
                     " create user ANNA password 'annaA1' using plugin Srp;"},
          {"haslo", "inne", ""}})
        ASSERT_EQ(
            std::system(("echo \"create user SYSDBA password '" + std::string(password) +
                         "' using plugin Srp;" + more + " commit;\" | env " + server.Environment() +
                         FirebirdProgram("isql-fb", "isql-fb").string() + " -q -user SYSDBA " +
                         alias + " > /dev/null")
                            .c_str()),
            0);
    UseServerOnly(folder, server);
    ::setenv("ISC_USER", "SYSDBA", 1);
    ::setenv("ISC_PASSWORD", kServerPassword, 1);

    // SYSDBA may not restore as JAN on a server: the run says whose database it is and stops.
    const RunOutcome refused = WholeRun(ofJan, temporary.path(), /*copy=*/true).Run();
    EXPECT_EQ(refused.failureText, std::string(RunTexts::OwnerCannotStay) + "JAN" +
                                       std::string(RunTexts::OwnerCannotStayEnd));
    EXPECT_FALSE(Exists(folder / "jan.bak"));
    EXPECT_TRUE(FolderEntries(temporary.path()).empty());
    EXPECT_EQ(ReadAll(ofJan).size(), janBytes.size());

    // The server opens a database that holds its own users at every login and keeps it: through
    // the server, the run can't hold it alone, and says why and what to do. With another password
    // there, the database's login refuses the account that the service manager took. A mapping
    // gives the login another account, whose name the refused attachment never tells: the text
    // names the login as a login, not as an account without rights.
    // The attachments that the engine makes before it refuses (the first look's, and the mapped
    // login's that may not switch the triggers off) move the header's counters. A login refused
    // at the password is checked by the server in the database itself, which it holds open for
    // that and writes (the header, a transaction inventory page) when it lets go of it some
    // seconds later, as it does after isql-fb's refused login: on Firebird 3 mostly after the
    // comparison, on Firebird 4 before it. Either way only the file's size is sure.
    const struct {
        std::string database, start;
        bool attached;
    } refusedLogins[] = {
        {ownAccounts,
         "Serwer Firebird sprawdza hasła użytkowników tej bazy danych w niej samej "
         "(SecurityDatabase w databases.conf): otwiera ją przy każdym logowaniu i "
         "trzyma otwartą, więc przez serwer defragmentacja nie jest możliwa.\r"
         "Zatrzymaj serwer na czas defragmentacji",
         true},
        {otherPassword,
         "Serwer przyjął konto SYSDBA, ale logowanie do tej bazy danych go nie "
         "przyjęło: serwer sprawdza jej użytkowników w osobnej bazie kont ",
         true},
        {mapped,
         "Logowanie jako SYSDBA nie daje w tej bazie danych praw jej właściciela ani "
         "administratora (mapowanie użytkowników w bazie lub na serwerze może przypisać "
         "logowanie innemu kontu)",
         true},
    };
    for (const auto& c : refusedLogins) {
        SCOPED_TRACE(c.database);
        const std::string bytes = ReadAll(c.database);
        const RunOutcome r = WholeRun(c.database, temporary.path(), /*copy=*/true).Run();
        EXPECT_EQ(r.kind, RunOutcome::Kind::Failed);
        EXPECT_EQ(r.failureText.rfind(c.start, 0), 0u) << r.failureText;
        if (c.attached)
            EXPECT_EQ(ReadAll(c.database).size(), bytes.size());
        else
            EXPECT_TRUE(ReadAll(c.database) == bytes) << "the database was written to";
        EXPECT_FALSE(Exists(c.database.substr(0, c.database.size() - 4) + ".bak"));
        EXPECT_TRUE(FolderEntries(temporary.path()).empty());
    }

    // The server holds such a database open as long as anyone logs in to it (here a session kept
    // attached): the run can never hold it, for any account, and says so at once rather than "try
    // again later". The owner learns why; an account without the owner's rights that it may not
    // run at all. A database of the server's own accounts held by a session is only busy.
    {
        const ServerSession session(ownAccounts);
        ASSERT_TRUE(session.Attached()) << session.Output();
        const struct {
            const char *user, *password;
            std::string start;
        } heldForLogins[] = {
            {"SYSDBA", kServerPassword, refusedLogins[0].start},
            {"ANNA", "annaA1",
             "Logowanie jako ANNA nie daje w tej bazie danych praw jej "
             "właściciela ani administratora"},
        };
        for (const auto& c : heldForLogins) {
            SCOPED_TRACE(c.user);
            ::setenv("ISC_USER", c.user, 1);
            ::setenv("ISC_PASSWORD", c.password, 1);
            const std::size_t size = ReadAll(ownAccounts).size();
            const RunOutcome r = Outcome(WholeRun(ownAccounts, temporary.path(), /*copy=*/true));
            EXPECT_EQ(r.kind, RunOutcome::Kind::Failed);
            EXPECT_EQ(r.failureText.rfind(c.start, 0), 0u) << r.failureText;
            EXPECT_EQ(ReadAll(ownAccounts).size(), size);
            EXPECT_FALSE(Exists(folder / "konta.bak"));
            EXPECT_TRUE(FolderEntries(temporary.path()).empty());
        }
        ::setenv("ISC_USER", "SYSDBA", 1);
        ::setenv("ISC_PASSWORD", kServerPassword, 1);
    }
    {
        const ServerSession session(busy);
        ASSERT_TRUE(session.Attached()) << session.Output();
        const RunOutcome r = Outcome(WholeRun(busy, temporary.path()));
        EXPECT_EQ(r.failureText.rfind("raised: Cannot open file \"" + busy + "\"", 0), 0u)
            << r.failureText;
        EXPECT_TRUE(IsOpenElsewhere(r.failureText)) << r.failureText;
        EXPECT_TRUE(FolderEntries(temporary.path()).empty());
    }

    // An owner without the server's CREATE DATABASE privilege: the restore could not make the new
    // file, and the run asks the engine before it looks at the database, says which statement
    // grants it and leaves the database as it was, byte for byte; granted, the same run goes
    // through. A login that a server-wide mapping gives that account is checked for the account,
    // and the grant must name the account.
    const std::string ofPiotr = folder / "piotr.fdb";
    const auto asSysdba = [&](const std::string& script) {
        const IsqlResult result = RunIsqlAs("SYSDBA", kServerPassword, "security.db", script);
        EXPECT_EQ(result.status, 0) << result.output;
        return result.status;
    };
    ASSERT_EQ(asSysdba("create user PIOTR password '" + std::string(kServerPassword) +
                       "';\ngrant create database to user PIOTR;\ncreate user ANNA password '" +
                       kServerPassword +
                       "';\ncreate global mapping anna_jako_piotr using any plugin from user ANNA "
                       "to user PIOTR;\ncommit;\n"),
              0);
    ASSERT_EQ(RunIsqlAs("PIOTR", kServerPassword, "",
                        "create database '" + ofPiotr + "' user PIOTR password '" +
                            kServerPassword + "';\ncreate table t (i integer);\ncommit;\n")
                  .status,
              0);
    ASSERT_EQ(asSysdba("revoke create database from user PIOTR;\ncommit;\n"), 0);
    const std::string grantEnd = " i uruchom defragmentację ponownie. Nic nie zostało zmienione.\r"
                                 "no permission for CREATE access to DATABASE ";
    const struct {
        std::string login, text;
        bool accountsHidden = false; // the server keeps security.db from remote logins, as Debian's
    } notGranted[] = {
        {"PIOTR", "Konto PIOTR nie ma na serwerze prawa tworzenia baz danych, a defragmentacja "
                  "odtwarza bazę w nowym pliku.\rNadaj je (jako SYSDBA: GRANT CREATE DATABASE TO "
                  "USER PIOTR)" +
                      grantEnd},
        {"ANNA", "Logowanie jako ANNA daje na serwerze konto PIOTR (mapowanie użytkowników), które "
                 "nie ma prawa tworzenia baz danych, a defragmentacja odtwarza bazę w nowym "
                 "pliku.\rNadaj je (jako SYSDBA: GRANT CREATE DATABASE TO USER PIOTR)" +
                     grantEnd},
        {"ANNA",
         "Logowanie jako ANNA nie daje na serwerze prawa tworzenia baz danych, a defragmentacja "
         "odtwarza bazę w nowym pliku.\rNadaj je kontu ANNA (jako SYSDBA: GRANT CREATE DATABASE "
         "TO USER ANNA) albo, jeśli mapowanie użytkowników na serwerze przypisuje to logowanie "
         "innemu kontu, temu kontu," +
             grantEnd,
         true},
    };
    const auto inodeOf = [](const std::string& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
    };
    for (const auto& c : notGranted) {
        SCOPED_TRACE(c.login);
        ::setenv("ISC_USER", c.login.c_str(), 1);
        const std::string bytes = ReadAll(ofPiotr);
        const ino_t inode = inodeOf(ofPiotr);
        WholeRun run(ofPiotr, temporary.path(), /*copy=*/true);
        if (c.accountsHidden)
            run.environment.serverAccount = []() -> std::string {
                throw EIBError("no permission for remote access to database security.db");
            };
        const RunOutcome r = run.Run();
        EXPECT_EQ(r.failureText.rfind(c.text, 0), 0u) << r.failureText;
        EXPECT_EQ(inodeOf(ofPiotr), inode) << "the database was replaced";
        EXPECT_TRUE(ReadAll(ofPiotr) == bytes) << "the database was written to";
        EXPECT_FALSE(Exists(folder / "piotr.bak"));
        EXPECT_TRUE(FolderEntries(temporary.path()).empty());
    }
    // Where the check before the work could not tell (its create failed otherwise), the restore
    // meets the refusal itself: the same text, and the database is not replaced.
    {
        ::setenv("ISC_USER", "PIOTR", 1);
        const ino_t inode = inodeOf(ofPiotr);
        WholeRun run(ofPiotr, temporary.path());
        run.environment.tryCreate = nullptr;
        const RunOutcome r = run.Run();
        // The restore's error may carry its own lines before the engine's reason; the engine had
        // attached by then, so only the data is said to be unchanged.
        const std::string text = notGranted[0].text;
        const std::string expected = text.substr(0, text.find(RunTexts::NothingChanged)) +
                                     std::string(RunTexts::DataUnchanged) + "\r";
        EXPECT_EQ(r.failureText.rfind(expected, 0), 0u) << r.failureText;
        EXPECT_EQ(inodeOf(ofPiotr), inode) << "the database was replaced";
        EXPECT_TRUE(FolderEntries(temporary.path()).empty());
    }
    ASSERT_EQ(asSysdba("grant create database to user PIOTR;\ncommit;\n"), 0);
    ::setenv("ISC_USER", "PIOTR", 1);
    const RunOutcome granted = WholeRun(ofPiotr, temporary.path()).Run();
    ::setenv("ISC_USER", "SYSDBA", 1);
    EXPECT_EQ(granted.kind, RunOutcome::Kind::Succeeded) << granted.failureText;
    EXPECT_TRUE(FolderEntries(temporary.path()).empty());

    // The server writes the run's files beside the database: the room is asked of its folder, and
    // too little there ends the run before anything is made, saying where.
    {
        WholeRun tight(readOnly, temporary.path());
        std::string askedAbout;
        tight.environment.freeSpace = [&](const std::string& where) {
            askedAbout = where;
            return std::optional<std::int64_t>(4096);
        };
        const auto size = static_cast<std::int64_t>(ReadAll(readOnly).size());
        const std::vector<std::string> before = FolderEntries(folder.path());
        const RunOutcome r = tight.Run();
        EXPECT_EQ(askedAbout, folder.path() + "/");
        EXPECT_EQ(r.failureText, TemporarySpaceShortage(folder.path() + "/", 4096, size, true));
        EXPECT_EQ(FolderEntries(folder.path()), before);
    }
    const RunOutcome readOnlyRun = WholeRun(readOnly, temporary.path()).Run();
    ASSERT_EQ(readOnlyRun.kind, RunOutcome::Kind::Succeeded) << readOnlyRun.failureText;
    EXPECT_TRUE(InspectDatabase(LoadClientLibrary(), readOnly).readOnly);

    // The account's own database comes back in its multi-user shutdown.
    const RunOutcome kept = WholeRun(ofSysdba, temporary.path(), /*copy=*/true).Run();
    ASSERT_EQ(kept.kind, RunOutcome::Kind::Succeeded) << kept.failureText;
    const DatabaseFacts facts = InspectDatabase(LoadClientLibrary(), ofSysdba);
    EXPECT_EQ(facts.shutdownMode, 1);
    EXPECT_EQ(facts.owner, "SYSDBA");
    EXPECT_TRUE(FolderEntries(temporary.path()).empty());
}

// Every server mode Debian's package offers. In Classic mode the server serves each connection in
// a process of its own, with an engine of its own: the run's watch, first look and jobs open the
// database in several processes. In each mode the run compacts, and a commit of another attachment
// during the run is still never lost.
class RunThroughAServerInMode : public testing::TestWithParam<const char*> {};

TEST_P(RunThroughAServerInMode, CompactsAndStillNoticesAnotherWriter) {
    TempFolder folder, temporary;
    // Made with the embedded engine, before the client library is pointed at the server.
    const std::string compacted = folder / "baza.fdb", written = folder / "zapisana.fdb";
    CreateFragmentedDatabase(compacted, 3000);
    ASSERT_TRUE(CreateSmallDatabase(written));
    LoopbackServer server;
    if (const std::string why =
            server.Start(folder, "", "ServerMode = " + std::string(GetParam()) + "\n");
        !why.empty())
        GTEST_SKIP() << "SKIPPED: no Firebird server: " << why;
    ASSERT_EQ(server.LetThrough(temporary.path()), "");
    UseServerOnly(folder, server);
    ::setenv("ISC_USER", "SYSDBA", 1);
    ::setenv("ISC_PASSWORD", kServerPassword, 1);

    // The rows of the compacted database, read through the server.
    const auto rows = [&] {
        const IsqlResult read =
            RunIsqlAs("SYSDBA", kServerPassword, compacted,
                      "set list on;\nselect count(*) as rows_, sum(id) as ids, sum(mod(hash(id "
                      "|| ':' || n || ':' || txt), 1000000007)) as hashes from t;\n");
        EXPECT_EQ(read.status, 0) << read.output;
        return read.output;
    };
    const std::string rowsBefore = rows();
    const auto sizeBefore = std::filesystem::file_size(compacted);
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        const RunOutcome outcome = WholeRun(compacted, temporary.path()).Run();
        ASSERT_EQ(outcome.kind, RunOutcome::Kind::Succeeded) << outcome.failureText;
        EXPECT_LT(std::filesystem::file_size(compacted), sizeBefore);
        EXPECT_EQ(rows(), rowsBefore);
        EXPECT_TRUE(FolderEntries(temporary.path()).empty());
    }

    // Another attachment commits a row after the backup has begun: the backup has not seen it, so
    // the original must stay.
    for (const RunPoint point : {RunPoint::BackupEnded, RunPoint::RestoreEnded}) {
        SCOPED_TRACE(static_cast<int>(point));
        const int id = 100 + static_cast<int>(point);
        bool acknowledged = false;
        WholeRun run(written, temporary.path());
        run.environment.reached = [&](RunPoint now) {
            if (now == point)
                acknowledged = RunIsqlAs("SYSDBA", kServerPassword, written,
                                         "insert into parts values (" + std::to_string(id) +
                                             ", 'meanwhile');\ncommit;\n")
                                   .status == 0;
        };
        const RunOutcome outcome = run.Run();
        EXPECT_TRUE(acknowledged);
        EXPECT_EQ(outcome.failureText, RunTexts::ChangedMeanwhile);
        const IsqlResult found = RunIsqlAs(
            "SYSDBA", kServerPassword, written,
            "set list on;\nselect count(*) as found_ from parts where id = " + std::to_string(id) +
                ";\n");
        EXPECT_NE(found.output.find("FOUND_                          1"), std::string::npos)
            << found.output;
        EXPECT_TRUE(FolderEntries(temporary.path()).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(DebiansServerModes, RunThroughAServerInMode,
                         testing::Values("Super", "SuperClassic", "Classic"),
                         [](const testing::TestParamInfo<const char*>& mode) {
                             return std::string(mode.param);
                         });

// Where the environment gives no login, a run through a server takes SYSDBA's from Debian's file
// (here one of the test's, named where the run looks for Debian's), read as data. A login the
// server refuses is a refusal that says where the password came from, not the engine's English
// alone; the database is left as it was, byte for byte.
TEST(RunThroughAServer, TakesDebiansLoginWhereTheEnvironmentGivesNoneAndSaysWhyOneIsRefused) {
    TempFolder folder, temporary, files;
    const std::string database = folder / "baza.fdb";
    ASSERT_TRUE(CreateSmallDatabase(database));
    LoopbackServer server;
    if (const std::string why = server.Start(folder); !why.empty())
        GTEST_SKIP() << "SKIPPED: no Firebird server: " << why;
    ASSERT_EQ(server.LetThrough(temporary.path()), "");
    UseServerOnly(folder, server);
    ::unsetenv("ISC_USER");
    ::unsetenv("ISC_PASSWORD");
    const auto loginFile = [&](const std::string& name, const std::string& text) {
        const std::string path = files / name;
        WriteAll(path, "# Password for firebird SYSDBA user\n\n" + text);
        ::chmod(path.c_str(), 0600);
        return path;
    };
    const std::string good = loginFile("dobry", "ISC_USER=sysdba\nISC_PASSWORD=\"" +
                                                    std::string(kServerPassword) + "\"\n");
    const std::string wrong = loginFile("zly", "ISC_USER=sysdba\nISC_PASSWORD=inne\n");
    // What only a shell could read is not taken, even where the shell would give the password.
    const std::string shell = loginFile("powloka", "ISC_USER=sysdba\nISC_PASSWORD=$(echo " +
                                                       std::string(kServerPassword) + ")\n");
    const std::string refused = "Serwer Firebird nie przyjął logowania jako ";
    const struct {
        std::string file;
        const char* password; // ISC_PASSWORD
        std::string start;
    } cases[] = {
        {wrong, nullptr,
         refused + "sysdba z hasłem z pliku " + wrong + ", którego serwer nie zna."},
        {shell, nullptr,
         refused + "SYSDBA z hasłem wbudowanym w program: nie podano ISC_PASSWORD, a z pliku " +
             shell + " nie można było go wziąć"},
        {good, "inne",
         refused + "SYSDBA z hasłem z ISC_PASSWORD.\rPodaj w ISC_USER i ISC_PASSWORD"},
    };
    const std::string bytes = ReadAll(database);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        c.password != nullptr ? ::setenv("ISC_PASSWORD", c.password, 1)
                              : ::unsetenv("ISC_PASSWORD");
        WholeRun run(database, temporary.path(), /*copy=*/true);
        run.environment.loginFile = c.file;
        const RunOutcome r = Outcome(std::move(run));
        EXPECT_EQ(r.kind, RunOutcome::Kind::Failed);
        EXPECT_EQ(r.failureText.rfind(c.start, 0), 0u) << r.failureText;
        EXPECT_NE(r.failureText.find("\rYour user name and password are not defined"),
                  std::string::npos)
            << r.failureText;
        EXPECT_TRUE(ReadAll(database) == bytes) << "the database was written to";
        EXPECT_FALSE(Exists(folder / "baza.bak"));
        EXPECT_TRUE(FolderEntries(temporary.path()).empty());
    }
    // The components are configured as the window configures them, before the run reads the file.
    ::unsetenv("ISC_PASSWORD");
    UseLoginFile("");
    WholeRun run(database, temporary.path());
    run.environment.loginFile = good;
    const RunOutcome compacted = Outcome(std::move(run));
    EXPECT_EQ(compacted.kind, RunOutcome::Kind::Succeeded) << compacted.failureText;
    EXPECT_EQ(InspectDatabase(LoadClientLibrary(), database).owner, "SYSDBA");
    EXPECT_TRUE(FolderEntries(temporary.path()).empty());
}

// isql-fb's metadata extract of a database, through the server.
std::string MetadataExtract(const std::string& database) {
    std::string output;
    const std::string command =
        "isql-fb -x -u SYSDBA -p " + std::string(kServerPassword) + " '" + database + "' 2>&1";
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe))
            output.append(buffer, got);
        if (::pclose(pipe) != 0)
            ADD_FAILURE() << command << ": " << output;
    }
    return output;
}

// A Firebird 4 server hands its new types to old clients as older ones where DataTypeCompatibility
// says so (server-wide in firebird.conf, for the database in databases.conf), and gives sessions
// its own time zone. The run's backup and restore keep the types and the values' zones as they
// are, with the publication and SQL SECURITY, run after run; and a replica stays one, in its mode.
TEST(RunThroughAServer, KeepsWhatFirebird4AddsWhateverTypesTheServerHandsOldClients) {
    if (Installed().major < 4)
        GTEST_SKIP() << "SKIPPED: Firebird " << Installed().series << " has none of it";
    TempFolder folder, temporary;
    // Made with the embedded engine, before the client library is pointed at the server.
    const std::string database = folder / "baza.fdb";
    const IsqlResult made =
        RunIsql("", "create database '" + database +
                        "' user 'SYSDBA' password 'x' default character set UTF8;\n" +
                        TestScript("firebird4_additions.sql"));
    ASSERT_EQ(made.status, 0) << made.output;
    // Replicas of both modes: Firebird 4 keeps the mode in the header, which the restored file
    // must have again.
    const struct {
        std::string path;
        const char *mode, *reported; // as gfix sets it, as MON$REPLICA_MODE tells it
    } replicas[] = {{folder / "replika_ro.fdb", "read_only", "1"},
                    {folder / "replika_rw.fdb", "read_write", "2"}};
    for (const auto& replica : replicas) {
        ASSERT_TRUE(CreateSmallDatabase(replica.path));
        ASSERT_EQ(std::system(("gfix -user SYSDBA -replica " + std::string(replica.mode) + " '" +
                               replica.path + "'")
                                  .c_str()),
                  0);
    }
    LoopbackServer server;
    if (const std::string why =
            server.Start(folder, "baza = " + database + "\n{\n  DataTypeCompatibility = 2.5\n}\n",
                         "DataTypeCompatibility = 3.0\nDefaultTimeZone = Asia/Tokyo\n");
        !why.empty())
        GTEST_SKIP() << "SKIPPED: no Firebird server: " << why;
    // The server's account must pass the temporary folder, as it passes /tmp.
    ASSERT_EQ(server.LetThrough(temporary.path()), "");
    UseServerOnly(folder, server);
    ::setenv("ISC_USER", "SYSDBA", 1);
    ::setenv("ISC_PASSWORD", kServerPassword, 1);

    const std::string dump = TestScript("firebird4_additions_dump.sql");
    const std::string metadataBefore = MetadataExtract(database);
    ASSERT_NE(metadataBefore.find("DECFLOAT(34)"), std::string::npos) << metadataBefore;
    const IsqlResult valuesBefore = RunIsqlAs("SYSDBA", kServerPassword, database, dump);
    ASSERT_EQ(valuesBefore.status, 0) << valuesBefore.output;
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        const RunOutcome outcome = WholeRun(database, temporary.path()).Run();
        ASSERT_EQ(outcome.kind, RunOutcome::Kind::Succeeded) << outcome.failureText;
        EXPECT_EQ(MetadataExtract(database), metadataBefore);
        EXPECT_EQ(RunIsqlAs("SYSDBA", kServerPassword, database, dump).output, valuesBefore.output);
        EXPECT_TRUE(FolderEntries(temporary.path()).empty());
    }

    // What the engine reports of a replica's mode, its last word.
    const auto replicaMode = [](const std::string& path) {
        const IsqlResult said = RunIsqlAs("SYSDBA", kServerPassword, path,
                                          "select mon$replica_mode from mon$database;\n");
        EXPECT_EQ(said.status, 0) << said.output;
        const auto end = said.output.find_last_not_of(" \t\r\n");
        const auto start = said.output.find_last_of(" \t\r\n", end);
        return end == std::string::npos ? said.output : said.output.substr(start + 1, end - start);
    };
    for (const auto& replica : replicas) {
        SCOPED_TRACE(replica.mode);
        ASSERT_EQ(replicaMode(replica.path), replica.reported);
        const RunOutcome outcome = WholeRun(replica.path, temporary.path()).Run();
        ASSERT_EQ(outcome.kind, RunOutcome::Kind::Succeeded) << outcome.failureText;
        EXPECT_EQ(replicaMode(replica.path), replica.reported);
        EXPECT_TRUE(FolderEntries(temporary.path()).empty());
    }
}

} // namespace
} // namespace tarsel
