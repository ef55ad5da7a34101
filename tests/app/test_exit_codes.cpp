// Runs the built program as a user would, without a display, and checks what it says and how it
// ends.
#include "../window/TempFolder.h"
#include "../window/TestDatabase.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

struct Result {
    int exitCode = -1;
    std::string out, err;
};

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Starts tarsel with the arguments on a machine without a display and waits for it.
Result RunTarsel(const TempFolder& folder, const std::vector<std::string>& arguments) {
    const std::string outPath = folder.Path() + "/stdout", errPath = folder.Path() + "/stderr";
    const pid_t child = ::fork();
    if (child == 0) {
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0)
            ::_exit(126);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            ::unsetenv(name);
        ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        ::setenv("TMPDIR", folder.Path().c_str(), 1);
        std::vector<char*> argv{const_cast<char*>(TARSEL_EXECUTABLE)};
        for (const auto& a : arguments)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(TARSEL_EXECUTABLE, argv.data());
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

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

} // namespace

TEST(ExitCodes, InteractiveModeWithoutADisplayEndsWithOneLineAndCode1) {
    TempFolder folder;
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, {"/A"}, {folder.Path() + "/baza.fdb", "/B"}}) {
        const Result r = RunTarsel(folder, arguments);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(Contains(r.err, "tarsel: no display for the window")) << r.err;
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

TEST(ExitCodes, ServerErrorDuringAnAutomaticRunEndsWithCode1) {
    TempFolder folder;
    const std::string notADatabase = folder.MakeFile("tekst.fdb");
    const Result r = RunTarsel(folder, {notADatabase, "/A"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Contains(r.err, "Application Error: Exception EIBInterBaseError in module "))
        << r.err;
    EXPECT_TRUE(Contains(r.out, "Pakowanie pliku...")) << r.out; // the run's last progress text
}

TEST(ExitCodes, AutomaticRunThatFailsWithALabelTextEndsWithCode2) {
    TempFolder folder;
    const Result r = RunTarsel(folder, {folder.Path() + "/brak.fdb", "/A"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err.substr(r.err.find("Plik nie")), "Plik nie istnieje\n") << r.err;
    EXPECT_EQ(r.out, "Plik nie istnieje\n");
}

TEST(ExitCodes, SuccessfulAutomaticRunEndsWithCode0AndPrintsItsProgress) {
    TempFolder folder;
    const std::string database = folder.Path() + "/baza.fdb";
    if (!CreateTestDatabase(folder.Path(), database))
        GTEST_SKIP() << "isql-fb cannot create a database here";
    const Result r = RunTarsel(folder, {database, "/a", "/b"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(
        Contains(r.out, "Tworzenie kopii pliku pod nazwą: " + folder.Path() + "/baza.bak\n"))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "Gotowe.\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "po defragmentacji: ")) << r.out;
    EXPECT_TRUE(std::filesystem::is_regular_file(folder.Path() + "/baza.bak"));
}
