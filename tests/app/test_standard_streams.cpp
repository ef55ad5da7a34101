// What the built program writes on its standard streams when started as cron starts it: a bare
// environment (env -i with PATH and HOME, no XDG_RUNTIME_DIR), often with a DISPLAY or
// WAYLAND_DISPLAY inherited from a session that is long gone. Cron mails every line on standard
// error, so a success must write nothing there, and a failure only the program's own text, named
// by its database.
#include "support/Isql.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

using tarsel::test::CreateSmallDatabase;
using tarsel::test::ReadAll;
using tarsel::test::TempFolder;

namespace {

// Strings are joined with append: GCC 12 takes `"literal" + std::string&&` for an overlapping copy
// in optimised builds.

struct Result {
    int exitCode = -1;
    std::string out, err;
};

// An X display number that nothing serves: neither a socket file nor an abstract socket.
std::string StaleXDisplay() {
    const std::string sockets = ReadAll("/proc/net/unix");
    for (int number = 9731;; ++number) {
        const std::string name = std::string("/tmp/.X11-unix/X").append(std::to_string(number));
        if (!std::filesystem::exists(name) && sockets.find(name + "\n") == std::string::npos)
            return std::string(":").append(std::to_string(number));
    }
}

// Runs tarsel in `folder` with only the given environment (and what a test build needs: the
// sanitizers' settings, the suite's engine lock folder); TMPDIR is the folder's "tmp".
Result RunBare(const TempFolder& folder, const std::vector<std::string>& arguments,
               std::vector<std::string> environment) {
    const std::string outPath = folder / "stdout", errPath = folder / "stderr";
    std::filesystem::create_directories(folder / "home");
    std::filesystem::create_directories(folder / "tmp");
    environment.insert(environment.end(),
                       {"PATH=/usr/bin:/bin", std::string("HOME=").append(folder / "home"),
                        "SHELL=/bin/sh", std::string("TMPDIR=").append(folder / "tmp"),
                        "ASAN_OPTIONS=detect_leaks=0"});
    if (const char* lock = std::getenv("FIREBIRD_LOCK"))
        environment.push_back(std::string("FIREBIRD_LOCK=") + lock);
    std::vector<char*> envp;
    for (std::string& variable : environment)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(TARSEL_EXECUTABLE)};
    for (const auto& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    const pid_t child = ::fork();
    if (child == 0) {
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || ::chdir(folder.path().c_str()) != 0)
            ::_exit(126);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        ::execve(TARSEL_EXECUTABLE, argv.data(), envp.data());
        ::_exit(127);
    }
    Result result;
    int status = 0;
    if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    result.out = ReadAll(outPath);
    result.err = ReadAll(errPath);
    return result;
}

// The displays a cron job may inherit: an X server and a Wayland compositor that are gone.
std::vector<std::vector<std::string>> StaleDisplays(const TempFolder& folder) {
    const std::string x = std::string("DISPLAY=").append(StaleXDisplay());
    const std::string wayland = std::string("WAYLAND_DISPLAY=").append(folder / "wayland-gone");
    return {{x}, {wayland}, {x, wayland}};
}

std::string Joined(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items)
        text += item + " ";
    return text;
}

} // namespace

TEST(StandardStreams, UnderCronASuccessfulRunWritesNothingOnStandardError) {
    TempFolder folder;
    for (const std::vector<std::string>& displays : StaleDisplays(folder)) {
        SCOPED_TRACE(Joined(displays));
        const std::string database = folder / "baza.fdb";
        ASSERT_TRUE(CreateSmallDatabase(database));
        const Result r = RunBare(folder, {database, "/A", "/B"}, displays);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find("Gotowe.\n"), std::string::npos) << r.out;
        EXPECT_TRUE(std::filesystem::is_empty(folder / "tmp"));
        std::filesystem::remove(database);
        std::filesystem::remove(folder / "baza.bak");
    }
}

TEST(StandardStreams, UnderCronARefusedRunWritesOnlyItsOwnTextNamedByTheDatabase) {
    TempFolder folder;
    for (const std::vector<std::string>& displays : StaleDisplays(folder)) {
        SCOPED_TRACE(Joined(displays));
        const std::string missing = folder / "brak.fdb";
        Result r = RunBare(folder, {missing, "/a"}, displays);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.err, missing + ": Plik nie istnieje\n");
        EXPECT_EQ(r.out, "Plik nie istnieje\n"); // the label's own text, as the window shows it

        // The last-resort display, for a name the file-name field refuses.
        r = RunBare(folder, {"/srv/dane[2]/baza.fdb", "/A"}, displays);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(std::regex_match(
            r.err, std::regex(R"(/srv/dane\[2\]/baza\.fdb: Application Error: Exception )"
                              R"(EComboEditError in module tarsel at [0-9A-F]{8}\.\n)"
                              R"(Invalid file name - /srv/dane\[2\]/baza\.fdb\.\n\n)")))
            << r.err;
    }
}

TEST(StandardStreams, UnderCronTheWindowWithoutADisplaySaysWhichDisplayFailed) {
    TempFolder folder;
    const std::string x = StaleXDisplay();
    const Result r = RunBare(folder, {folder / "baza.fdb"}, {"DISPLAY=" + x});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, (folder / "baza.fdb") + ": brak ekranu dla okna (nie można otworzyć DISPLAY=" +
                         x + "); defragmentacja bez okna: tarsel plik-bazy /A\n");
    EXPECT_EQ(r.out, "");
}

TEST(StandardStreams, HelpAndVersionAsTheOnlyArgumentAnswerOnStandardOutput) {
    TempFolder folder;
    for (const char* help : {"--help", "-h"}) {
        const Result r = RunBare(folder, {help}, {});
        EXPECT_EQ(r.exitCode, 0) << help;
        EXPECT_EQ(r.out.rfind("Użycie: tarsel plik-bazy [/A] [/B] [/U]\n", 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
    }
    for (const char* version : {"--version", "-V"}) {
        const Result r = RunBare(folder, {version}, {});
        EXPECT_EQ(r.exitCode, 0) << version;
        EXPECT_EQ(r.out.rfind("tarsel " TARSEL_VERSION "\n", 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
    }
    // A file of that name is a database's name as ever: without a display the window can't open.
    folder.MakeFile("--help");
    const Result r = RunBare(folder, {"--help"}, {});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("--help: brak ekranu dla okna", 0), 0u) << r.err;
}
