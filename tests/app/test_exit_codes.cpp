// Runs the built program as a user would, without a display, and checks what it says and how it
// ends.
#include "support/InstalledFirebird.h"
#include "support/Isql.h"
#include "support/ShellOutput.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <fstream>
#include <regex>
#include <sstream>

using tarsel::test::CreateSmallDatabase;
using tarsel::test::Installed;
using tarsel::test::MakeFirebirdRoot;
using tarsel::test::ReadAll;
using tarsel::test::ShellOutput;
using tarsel::test::TempFolder;

namespace {

struct Result {
    int exitCode = -1;
    std::string out, err;
};

// Starts tarsel with the arguments on a machine without a display and without a login session's
// runtime folder, as under cron; its standard output goes to the file "stdout" in the folder, or
// to outFd when one is given. TMPDIR is the folder unless another one is given.
pid_t StartTarsel(const TempFolder& folder, const std::vector<std::string>& arguments,
                  int outFd = -1, bool stopSignalsIgnored = false, const char* display = nullptr,
                  const std::string& temporaryFolder = {}) {
    const std::string outPath = folder.path() + "/stdout", errPath = folder.path() + "/stderr";
    const pid_t child = ::fork();
    if (child == 0) {
        const int out =
            outFd >= 0 ? outFd : ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0)
            ::_exit(126);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        for (const char* name :
             {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_RUNTIME_DIR"})
            ::unsetenv(name);
        if (display != nullptr)
            ::setenv("DISPLAY", display, 1);
        ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        ::setenv("TMPDIR", (temporaryFolder.empty() ? folder.path() : temporaryFolder).c_str(), 1);
        if (stopSignalsIgnored) {
            ::signal(SIGINT, SIG_IGN); // as a background job of a script inherits them
            ::signal(SIGTERM, SIG_IGN);
        }
        std::vector<char*> argv{const_cast<char*>(TARSEL_EXECUTABLE)};
        for (const auto& a : arguments)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(TARSEL_EXECUTABLE, argv.data());
        ::_exit(127);
    }
    return child;
}

// Starts tarsel with the arguments on a machine without a display and waits for it.
Result RunTarsel(const TempFolder& folder, const std::vector<std::string>& arguments,
                 const char* display = nullptr, const std::string& temporaryFolder = {}) {
    const std::string outPath = folder.path() + "/stdout", errPath = folder.path() + "/stderr";
    const pid_t child = StartTarsel(folder, arguments, -1, false, display, temporaryFolder);
    Result result;
    int status = 0;
    if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    result.out = ReadAll(outPath);
    result.err = ReadAll(errPath);
    return result;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A loopback port nothing listens on: one the system just gave out and took back.
int ClosedLoopbackPort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(s);
    return ntohs(address.sin_port);
}

} // namespace

TEST(ExitCodes, InteractiveModeWithoutADisplayEndsWithOneTrueLineAndCode1) {
    TempFolder folder;
    const std::string database = folder.path() + "/baza.fdb";
    const struct {
        std::vector<std::string> arguments;
        std::string start; // how the one line on standard error begins
    } cases[] = {
        {{}, "tarsel: brak ekranu dla okna (nie ustawiono DISPLAY ani WAYLAND_DISPLAY)"},
        {{database, "/B"}, database + ": brak ekranu dla okna"},
        {{"/A"}, "tarsel: brak nazwy pliku bazy danych przed /A;"},
        {{"--help", "x"}, "tarsel: --help działa tylko jako jedyny argument"},
        {{"-help"}, "tarsel: nieznana opcja -help;"},
    };
    for (const auto& c : cases) {
        const Result r = RunTarsel(folder, c.arguments);
        EXPECT_EQ(r.exitCode, 1) << c.start;
        EXPECT_EQ(r.err.rfind(c.start, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(ExitCodes, RefusedFileNameGoesToTheLastResortDisplayWithCode1) {
    TempFolder folder;
    const Result r = RunTarsel(folder, {"/srv/dane[2]/baza.fdb", "/a"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(
        Contains(r.err, "Application Error: Exception EComboEditError in module tarsel at "))
        << r.err;
    EXPECT_TRUE(Contains(r.err, ".\nInvalid file name - /srv/dane[2]/baza.fdb.\n")) << r.err;
    EXPECT_EQ(r.out, ""); // no run, so no label text
}

// A quote in an existing file's name is kept, and such a name is refused in Polish with the way
// out: neither that file nor the one beside it whose name lacks the quote is touched.
TEST(ExitCodes, AQuoteInARealNameIsRefusedAndNeverPicksAnotherFile) {
    TempFolder folder;
    const std::string quoted = folder / "q\"1.fdb";
    ASSERT_TRUE(CreateSmallDatabase(quoted));
    ASSERT_TRUE(CreateSmallDatabase(folder / "q1.fdb"));
    const std::string before = ReadAll(folder / "q1.fdb"), quotedBefore = ReadAll(quoted);
    const Result r = RunTarsel(folder, {quoted, "/A", "/B"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, quoted +
                         ": Nazwa pliku bazy danych zawiera cudzysłów (\"), którego program nie "
                         "przyjmuje w nazwie pliku: cudzysłowy tylko ujmują nazwę. Zmień nazwę "
                         "pliku tak, by go nie zawierała (mv), i uruchom program ponownie. Nic nie "
                         "zostało zmienione.\n");
    EXPECT_EQ(ReadAll(folder / "q1.fdb"), before);
    EXPECT_TRUE(ReadAll(quoted) == quotedBefore);
    EXPECT_FALSE(std::filesystem::exists(folder / "q\"1.bak"));
    EXPECT_FALSE(std::filesystem::exists(folder / "q1.bak"));
}

TEST(ExitCodes, AClientLibraryThatCannotBeLoadedGoesToTheLastResortDisplayWithCode1) {
    TempFolder folder;
    const std::string database = folder.MakeFile("baza.fdb");
    // The library is looked up through the ordinary search, so a broken one found first wins.
    TempFolder libraries;
    std::ofstream(libraries / "libfbclient.so.2") << "not a library";
    ::setenv("LD_LIBRARY_PATH", libraries.path().c_str(), 1);
    const Result r = RunTarsel(folder, {database, "/A"});
    ::unsetenv("LD_LIBRARY_PATH");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Contains(r.err, "Application Error: Exception EIBClientError in module tarsel at "))
        << r.err;
    EXPECT_TRUE(Contains(r.err, "InterBase library gds32.dll not found in the path. Please "
                                "install InterBase to use this functionality.\n"))
        << r.err;
    EXPECT_EQ(r.out, ""); // the window was never built, so no label text
}

// Sets the "encrypted" flag in the header of every data page, as bytes written over a page may:
// the engine then reads the pages as a database encrypted by a plugin it lacks.
void MarkDataPagesEncrypted(const std::string& database) {
    std::string bytes = ReadAll(database);
    ASSERT_GT(bytes.size(), 18u);
    const std::size_t pageSize = static_cast<unsigned char>(bytes[16]) |
                                 static_cast<std::size_t>(static_cast<unsigned char>(bytes[17]))
                                     << 8;
    ASSERT_GE(pageSize, 1024u);
    int marked = 0;
    for (std::size_t page = 0; page + pageSize <= bytes.size(); page += pageSize)
        if (bytes[page] == 5) { // a data page
            bytes[page + 1] = static_cast<char>(bytes[page + 1] | 0x80);
            ++marked;
        }
    ASSERT_GT(marked, 0);
    tarsel::test::WriteAll(database, bytes);
}

// An engine error ends an automatic run with code 1; the usual causes are said in plain Polish
// first, on a line of their own, and the error's box with the engine's text follows.
TEST(ExitCodes, ServerErrorDuringAnAutomaticRunEndsWithCode1) {
    TempFolder folder;
    const std::string notADatabase = folder.MakeFile("tekst.fdb");
    const std::string damaged = folder / "strony.fdb";
    ASSERT_TRUE(CreateSmallDatabase(damaged));
    MarkDataPagesEncrypted(damaged);
    const struct {
        std::string database, polish, engine;
    } cases[] = {
        {notADatabase, "Ten plik nie jest bazą danych Firebird albo jest uszkodzony.\n",
         "I/O error during \"read\" operation for file \"" + notADatabase + "\""},
        {damaged,
         "Strony tej bazy danych są uszkodzone albo zaszyfrowane wtyczką, której tu nie ma;\n"
         "baza danych nie została zmieniona.\n",
         "\nMissing crypt plugin, but page appears encrypted.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.database);
        const Result r = RunTarsel(folder, {c.database, "/A"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err.rfind(c.database + ": " + c.polish + c.database +
                                  ": Application Error: Exception EIBInterBaseError in module ",
                              0),
                  0u)
            << r.err;
        EXPECT_TRUE(Contains(r.err, c.engine)) << r.err;
        EXPECT_EQ(r.out.find("Pakowanie pliku..."), std::string::npos) << r.out; // refused first
        // the window says that the run has ended, and how
        EXPECT_TRUE(Contains(r.out, "Defragmentacja przerwana z powodu błędu.\n")) << r.out;
    }
}

// The client's configuration puts the embedded engine first, but its module does not load: the
// client then asks a server of this machine, and the server's answer (no login, or nobody there)
// is not what the administrator must fix. The engine's own text stays beneath.
TEST(ExitCodes, AnEmbeddedEngineThatDoesNotLoadIsNamedInsteadOfTheServersAnswer) {
    TempFolder folder;
    const std::string database = folder / "baza.fdb";
    ASSERT_TRUE(CreateSmallDatabase(database));
    const std::string before = ReadAll(database);
    const std::string engine = Installed().major >= 4 ? "Engine13" : "Engine12";
    // The library's default providers (Remote, the engine, Loopback), the engine's module missing,
    // and no server on the port that Loopback tries.
    const std::string root = folder / "klient";
    MakeFirebirdRoot(root, "RemoteServicePort = " + std::to_string(ClosedLoopbackPort()) + "\n");
    std::string plugins = ReadAll(root + "/plugins.conf");
    const std::string module = (Installed().root / "plugins" / engine).string();
    const std::size_t at = plugins.find(module);
    ASSERT_NE(at, std::string::npos) << plugins;
    plugins.replace(at, module.size(), folder / ("brak/" + engine));
    tarsel::test::WriteAll(root + "/plugins.conf", plugins);
    ::setenv("FIREBIRD", root.c_str(), 1);
    const Result r = RunTarsel(folder, {database, "/A"});
    ::unsetenv("FIREBIRD");
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err.rfind(database +
                              ": Biblioteka klienta Firebird nie może załadować silnika "
                              "wbudowanego (" +
                              engine +
                              " wśród Providers w firebird.conf), więc szukała serwera na tym "
                              "komputerze, a żaden nie odpowiedział.\nZainstaluj silnik (pakiet "
                              "firebird" +
                              Installed().series + "-server-core)",
                          0),
              0u)
        << r.err;
    EXPECT_TRUE(Contains(r.err, "Unable to complete network request to host")) << r.err;
    EXPECT_EQ(ReadAll(database), before);
}

TEST(ExitCodes, AutomaticRunThatFailsWithALabelTextEndsWithCode2) {
    TempFolder folder;
    const Result r = RunTarsel(folder, {folder.path() + "/brak.fdb", "/A"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, folder.path() + "/brak.fdb: Plik nie istnieje\n");
    EXPECT_EQ(r.out, "Plik nie istnieje\n");
}

// A nightly job retries a busy database later and calls a person for anything else: the busy case
// has a code of its own, and only that case.
TEST(ExitCodes, ADatabaseOpenElsewhereEndsWithCode75AndTheFileUntouched) {
    TempFolder folder;
    const std::string database = folder.path() + "/baza.fdb";
    ASSERT_TRUE(CreateSmallDatabase(database)) << "isql-fb could not create " << database;
    const std::string before = ReadAll(database);
    {
        // Every Firebird engine holds a lock of this kind on the databases it has open.
        const int held = ::open(database.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_SH), 0);
        const Result r = RunTarsel(folder, {database, "/A", "/B"});
        ::close(held);
        EXPECT_EQ(r.exitCode, 75) << r.err;
        // The reason first, in Polish.
        EXPECT_EQ(r.err.rfind(database + ": Baza danych jest otwarta w innym programie:\n", 0), 0u)
            << r.err;
        EXPECT_EQ(ReadAll(database), before);
        EXPECT_FALSE(std::filesystem::exists(folder.path() + "/baza.bak"));
    }
    // Once it is free, the same command compacts it.
    const Result again = RunTarsel(folder, {database, "/A"});
    EXPECT_EQ(again.exitCode, 0) << again.err;
}

// Under cron every line on standard error is mailed, and the temporary folder is shared: a
// headless run must say nothing but its own texts and leave that folder as it found it.
TEST(ExitCodes, AHeadlessRunPrintsOnlyItsOwnTextsAndLeavesTheTemporaryFolderAsItWas) {
    TempFolder folder, temporary;
    const std::string database = folder.path() + "/baza.fdb";
    ASSERT_TRUE(CreateSmallDatabase(database)) << "isql-fb could not create " << database;
    const Result r = RunTarsel(folder, {database, "/A"}, nullptr, temporary.path());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(Contains(r.out, "Gotowe.\n")) << r.out;
    EXPECT_TRUE(std::filesystem::is_empty(temporary.path()));
}

// A database restored read-only by gbak ends its header at the restore's last transaction, which
// set the tables' owners (and, from an older backup, the USAGE of the implicit domains). The
// program's first engine on it keeps them: its metadata, owners and every privilege come back.
TEST(ExitCodes, ADatabaseRestoredReadOnlyByGbakKeepsItsOwnersAndPrivileges) {
    TempFolder folder;
    const std::string database = folder.path() + "/baza.fdb", backup = folder.path() + "/baza.fbk";
    const tarsel::test::IsqlResult made =
        tarsel::test::RunIsql("", "create database '" + database + R"(' user 'JAN' password 'x';
create domain d_amount as numeric(12,2) default 0;
create table parts (id integer not null primary key, name varchar(40), amount d_amount);
insert into parts values (1, 'gear', 2.5);
grant select on parts to public;
comment on database is 'Baza';
commit;
)");
    ASSERT_EQ(made.status, 0) << made.output;
    int status = 0;
    std::string said =
        ShellOutput("gbak -b -user SYSDBA '" + database + "' '" + backup + "'", status);
    ASSERT_EQ(status, 0) << said;
    ASSERT_TRUE(std::filesystem::remove(database));
    said = ShellOutput("gbak -c -mode read_only -user SYSDBA '" + backup + "' '" + database + "'",
                       status);
    ASSERT_EQ(status, 0) << said;
    const std::string metadataCommand = "isql-fb -x -user SYSDBA '" + database + "'";
    const char* privileges = R"(select rdb$user, rdb$grantor, rdb$privilege, rdb$grant_option,
  rdb$relation_name, rdb$field_name, rdb$user_type, rdb$object_type from rdb$user_privileges
  order by rdb$relation_name, rdb$user, rdb$privilege, rdb$field_name;
select * from parts;
)";
    const std::string metadataBefore = ShellOutput(metadataCommand, status);
    ASSERT_EQ(status, 0) << metadataBefore;
    ASSERT_TRUE(Contains(metadataBefore, "Owner: JAN")) << metadataBefore;
    const tarsel::test::IsqlResult before = tarsel::test::RunIsql(database, privileges);
    ASSERT_EQ(before.status, 0) << before.output;

    const Result r = RunTarsel(folder, {database, "/A"});
    EXPECT_EQ(r.exitCode, 0) << r.err << r.out;
    EXPECT_EQ(ShellOutput(metadataCommand, status), metadataBefore);
    const tarsel::test::IsqlResult after = tarsel::test::RunIsql(database, privileges);
    EXPECT_EQ(after.output, before.output);
}

TEST(ExitCodes, SuccessfulAutomaticRunEndsWithCode0AndPrintsItsProgress) {
    // No display at all, and a DISPLAY nobody can open (as a cron job or an ssh session inherits).
    for (const char* display : {static_cast<const char*>(nullptr), ":9731"}) {
        SCOPED_TRACE(display ? display : "no DISPLAY");
        TempFolder folder;
        const std::string database = folder.path() + "/baza.fdb";
        ASSERT_TRUE(CreateSmallDatabase(database)) << "isql-fb could not create " << database;
        const Result r = RunTarsel(folder, {database, "/a", "/b"}, display);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(
            Contains(r.out, "Tworzenie kopii pliku pod nazwą: " + folder.path() + "/baza.bak\n"))
            << r.out;
        EXPECT_TRUE(Contains(r.out, "Gotowe.\n")) << r.out;
        EXPECT_TRUE(Contains(r.out, "po defragmentacji: ")) << r.out;
        EXPECT_TRUE(std::filesystem::is_regular_file(folder.path() + "/baza.bak"));
        // Into a file: no progress line, and the run's elapsed time as the last line.
        EXPECT_FALSE(Contains(r.out, "\r")) << r.out;
        const std::size_t lastLine = r.out.rfind('\n', r.out.size() - 2) + 1;
        EXPECT_EQ(r.out.substr(lastLine, 6), "Czas: ") << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - 15), " (zakończono)\n") << r.out;
    }
}

namespace {

// Reads the pipe until `text` has come; false when the pipe fails or a minute passes first.
bool ReadUntil(int fd, const std::string& text, std::string& seen) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (seen.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 1000) <= 0)
            continue;
        char buffer[4096];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0)
            return false;
        seen.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

// The exit status within `limit`, or -1 after killing a process that did not end.
int WaitAtMost(pid_t child, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status;
}

std::vector<std::string> RunFoldersIn(const std::string& folder) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().rfind("tarsel-", 0) == 0)
            found.push_back(entry.path().string());
    return found;
}

} // namespace

// A stop request (a terminal's Ctrl-C, a service manager's SIGTERM, a closed terminal's SIGHUP)
// in the middle of a run, after the engine has started: the run's label output is held up once the
// backup has ended, so that the signal finds the run at work. The process must end at once with
// 128 + the signal's number, remove its temporary files and leave the database as it was.
TEST(ExitCodes, AStopSignalDuringARunEndsItAtOnceWithItsCodeAndLeavesNothingBehind) {
    for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signo));
        TempFolder folder;
        const std::string database = folder.path() + "/baza.fdb";
        ASSERT_TRUE(CreateSmallDatabase(database)) << "isql-fb could not create " << database;
        const auto sizeBefore = std::filesystem::file_size(database);
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        ::fcntl(out[1], F_SETPIPE_SZ, 4096);
        // The stop may cut an engine thread off while it holds one of the engine's shared locks,
        // which would leave every later engine that shares the lock folder waiting (an engine
        // hazard, not tarsel's): the stopped run and the next one get lock folders of their own.
        const char* suiteLocks = std::getenv("FIREBIRD_LOCK");
        const std::string savedLocks = suiteLocks ? suiteLocks : "";
        const auto useLocks = [&](const std::string& name) {
            std::filesystem::create_directory(folder.path() + "/" + name);
            ::setenv("FIREBIRD_LOCK", (folder.path() + "/" + name).c_str(), 1);
        };
        useLocks("locks-stopped");
        const pid_t child = StartTarsel(folder, {database, "/A"}, out[1], signo != SIGHUP);
        ASSERT_GT(child, 0);

        std::string seen;
        ASSERT_TRUE(ReadUntil(out[0], "Pakowanie OK.", seen)) << seen;
        // Fill the pipe: the run's next label text now waits for room.
        ::fcntl(out[1], F_SETFL, O_NONBLOCK);
        const std::string filler(4096, '.');
        while (::write(out[1], filler.data(), filler.size()) > 0) {
        }
        ASSERT_EQ(RunFoldersIn(folder.path()).size(), 1u);
        ::kill(child, signo);

        const int status = WaitAtMost(child, std::chrono::seconds(10));
        ::close(out[0]);
        ::close(out[1]);
        ASSERT_NE(status, -1) << "still running 10 s after the signal";
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 128 + signo);
        EXPECT_TRUE(RunFoldersIn(folder.path()).empty());
        EXPECT_EQ(std::filesystem::file_size(database), sizeBefore);
        useLocks("locks-again");
        const Result again = RunTarsel(folder, {database, "/A"});
        if (savedLocks.empty())
            ::unsetenv("FIREBIRD_LOCK");
        else
            ::setenv("FIREBIRD_LOCK", savedLocks.c_str(), 1);
        EXPECT_EQ(again.exitCode, 0) << again.err;
    }
}

TEST(ExitCodes, OnATerminalTheProgressStandsOnOneLineRewrittenInPlace) {
    TempFolder folder;
    const std::string database = folder.path() + "/baza.fdb";
    ASSERT_TRUE(CreateSmallDatabase(database)) << "isql-fb could not create " << database;
    int terminal = -1, user = -1;
    ASSERT_EQ(::openpty(&terminal, &user, nullptr, nullptr, nullptr), 0);
    const pid_t child = StartTarsel(folder, {database, "/A"}, user);
    ::close(user);
    std::string seen;
    char buffer[4096];
    for (;;) { // the terminal reports an error once the program's side has closed
        const ssize_t got = ::read(terminal, buffer, sizeof buffer);
        if (got <= 0)
            break;
        seen.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(terminal);
    const int status = WaitAtMost(child, std::chrono::seconds(60));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << seen;
    // The clock's line is drawn from the run's start and cleared before each label line.
    EXPECT_TRUE(Contains(seen, "\r\033[KCzas: 0:0")) << seen;
    EXPECT_TRUE(Contains(seen, "\r\033[KGotowe.")) << seen;
    EXPECT_TRUE(Contains(seen, " (zakończono)")) << seen;
}

// Into a pipe (a journal, a log reader): the progress comes as whole lines of their own, a few per
// phase, never a line rewritten in place; the run's clock is still the last line.
TEST(ExitCodes, IntoAPipeTheProgressComesAsLinesOfTheirOwn) {
    TempFolder folder;
    const std::string database = folder.path() + "/baza.fdb";
    ASSERT_TRUE(CreateSmallDatabase(database)) << "isql-fb could not create " << database;
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = StartTarsel(folder, {database, "/A"}, out[1]);
    ::close(out[1]);
    std::string seen;
    char buffer[4096];
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;)
        seen.append(buffer, static_cast<std::size_t>(got));
    ::close(out[0]);
    const int status = WaitAtMost(child, std::chrono::seconds(60));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << seen;
    EXPECT_FALSE(Contains(seen, "\r")) << seen;
    EXPECT_FALSE(Contains(seen, "\033")) << seen;
    const std::regex progress(R"((\d+) %  Czas: \d+:\d\d(, zostało ok\. \d+:\d\d)?)");
    std::istringstream lines(seen);
    int progressLines = 0;
    bool jobsEnded = false;
    for (std::string line; std::getline(lines, line);) {
        std::smatch figure;
        if (!std::regex_match(line, figure, progress))
            continue;
        ++progressLines;
        jobsEnded = jobsEnded || figure[1] == "100";
    }
    // The jobs' end is a tenth passed; a line at every change of the figure would be dozens.
    EXPECT_TRUE(jobsEnded) << seen;
    EXPECT_LE(progressLines, 12) << seen;
    EXPECT_EQ(seen.substr(seen.rfind('\n', seen.size() - 2) + 1, 6), "Czas: ") << seen;
}
