/*
 * Tests ChoosePlatform, which picks the Qt platform list from the environment, display probes and
 * whether the run is automatic. It also tests the system probes that check whether an X display or
 * a Wayland socket really opens. ChoosePlatform reads variables through a lookup callable and asks
 * the DisplayProbes x11 and wayland callables only about displays that are set. It returns the
 * platform string (empty leaves the choice to Qt) and, when no set display opened, the first one
 * that failed.
 */
#include "app/Platform.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>

using tarsel::ChoosePlatform;
using tarsel::DisplayProbes;
using tarsel::PlatformChoice;

// From the table: a user-set QT_QPA_PLATFORM wins and nothing is probed. With no display set, the
// result is "minimal". When only stale displays are set, the result is "minimal" and the stale
// display is named, Wayland first when both are stale. Interactive with every set display open,
// the result is empty. Automatic lists the displays that opened, wayland before xcb, then minimal.
TEST(ChoosePlatform, TriesEachDisplayAndNamesOnlyThoseThatOpen) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> environment;
        bool automatic;
        std::string platforms;
        std::string unavailable; // empty: every display counted opened or none was set
    };
    // The probes open ":0" and "wayland-0" only.
    const std::vector<Case> cases{
        {"no display at all", {}, true, "minimal", ""},
        {"no display, interactive", {}, false, "minimal", ""},
        {"a stale DISPLAY under cron", {{"DISPLAY", ":99"}}, true, "minimal", "DISPLAY=:99"},
        {"a stale DISPLAY, interactive", {{"DISPLAY", ":99"}}, false, "minimal", "DISPLAY=:99"},
        {"a stale Wayland socket",
         {{"WAYLAND_DISPLAY", "wayland-9"}},
         true,
         "minimal",
         "WAYLAND_DISPLAY=wayland-9"},
        {"both stale: the first named",
         {{"DISPLAY", ":99"}, {"WAYLAND_DISPLAY", "wayland-9"}},
         false,
         "minimal",
         "WAYLAND_DISPLAY=wayland-9"},
        {"a display that opens: the window on it, Qt's own choice",
         {{"DISPLAY", ":0"}},
         false,
         "",
         ""},
        {"a display that opens, unattended: minimal as the last resort",
         {{"DISPLAY", ":0"}},
         true,
         "xcb;minimal",
         ""},
        {"both open: Qt's own choice",
         {{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}},
         false,
         "",
         ""},
        {"both open, unattended",
         {{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}},
         true,
         "wayland;xcb;minimal",
         ""},
        {"X opens, Wayland does not: X alone, then minimal for an automatic run",
         {{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-9"}},
         true,
         "xcb;minimal",
         ""},
        {"Wayland opens, X does not: Wayland alone for the window",
         {{"DISPLAY", ":99"}, {"WAYLAND_DISPLAY", "wayland-0"}},
         false,
         "wayland",
         ""},
        {"the user's platform stands, even beside a stale display",
         {{"QT_QPA_PLATFORM", "offscreen"}, {"DISPLAY", ":99"}},
         true,
         "",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> probed;
        // These fake probes record each call and report only ":0" and "wayland-0" as opening, so
        // the number of recorded calls shows which displays were tried.
        const DisplayProbes probes{[&](const std::string& display) {
                                       probed.push_back("x11 " + display);
                                       return display == ":0";
                                   },
                                   [&](const std::string& display) {
                                       probed.push_back("wayland " + display);
                                       return display == "wayland-0";
                                   }};
        // The lookup returns an empty string for a variable the case does not set.
        const PlatformChoice choice = ChoosePlatform(
            [&](const char* name) {
                const auto found = c.environment.find(name);
                return found == c.environment.end() ? std::string() : found->second;
            },
            probes, c.automatic);
        EXPECT_EQ(choice.platforms, c.platforms);
        EXPECT_EQ(choice.displayUnavailable, !c.unavailable.empty());
        EXPECT_EQ(choice.unavailableDisplay, c.unavailable);
        // Only what is set is tried, and nothing when the user chose.
        const std::size_t set =
            c.environment.count("DISPLAY") + c.environment.count("WAYLAND_DISPLAY");
        // Each set display is probed exactly once, and nothing is probed when QT_QPA_PLATFORM is
        // set.
        EXPECT_EQ(probed.size(), c.environment.count("QT_QPA_PLATFORM") ? 0 : set);
    }
}

// The real probes against displays that cannot exist: no server, no socket, nothing printed.
TEST(SystemDisplayProbes, RefuseDisplaysThatNobodyServes) {
    const DisplayProbes probes = tarsel::SystemDisplayProbes();
    EXPECT_FALSE(probes.x11(":65000"));
    EXPECT_FALSE(probes.x11("unix:65001"));
    EXPECT_FALSE(probes.wayland("/nonexistent/wayland-0"));
    EXPECT_FALSE(probes.wayland(std::string(200, 'w'))); // longer than a socket's name may be
}

// A compositor's socket that listens opens, by its absolute name or in the runtime folder.
TEST(SystemDisplayProbes, OpenAWaylandSocketThatListens) {
    tarsel::test::TempFolder folder;
    const std::string path = folder / "wayland-1";
    // This real listening Unix socket stands where a Wayland compositor's socket would be.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zero-initialised and strncpy copies at most size - 1 bytes, so sun_path
    // stays terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    const DisplayProbes probes = tarsel::SystemDisplayProbes();
    EXPECT_TRUE(probes.wayland(path));
    // The original value is saved so that the variable can be restored after the test sets and
    // then unsets it.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved = runtime ? runtime : "";
    ::setenv("XDG_RUNTIME_DIR", folder.path().c_str(), 1);
    // A relative name is looked up inside XDG_RUNTIME_DIR, where the test's "wayland-1" listens.
    EXPECT_TRUE(probes.wayland("wayland-1"));
    EXPECT_FALSE(probes.wayland("wayland-2"));
    ::unsetenv("XDG_RUNTIME_DIR"); // no runtime folder: a relative name names nothing
    EXPECT_FALSE(probes.wayland("wayland-1"));
    if (runtime)
        ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    ::close(listener);
    EXPECT_FALSE(probes.wayland(path)); // the compositor gone, its socket file left behind
}

// An X server of the test's own, on a display number it picks itself.
TEST(SystemDisplayProbes, OpenAnXServerThatRuns) {
    // The test is skipped rather than failed on a machine without Xvfb.
    const char* server = "/usr/bin/Xvfb";
    if (!std::filesystem::exists(server))
        GTEST_SKIP() << "needs Xvfb (package xvfb)";
    // -displayfd makes Xvfb choose a free display number and write it, followed by a newline, to
    // this pipe's write end.
    int numberPipe[2];
    ASSERT_EQ(::pipe(numberPipe), 0);
    const pid_t child = ::fork();
    // The child silences Xvfb's output before exec. Exit code 127 marks an exec that failed.
    if (child == 0) {
        ::close(numberPipe[0]);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        const std::string fd = std::to_string(numberPipe[1]);
        ::execl(server, server, "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
                "320x240x24", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(numberPipe[1]);
    std::string number;
    pollfd ready{numberPipe[0], POLLIN, 0};
    char c = 0;
    // The number is read one byte at a time. Each byte waits up to 20 seconds, and reading stops
    // at the newline, a timeout, end of file or an error.
    while (::poll(&ready, 1, 20000) > 0 && ::read(numberPipe[0], &c, 1) == 1 && c != '\n')
        number += c;
    ::close(numberPipe[0]);
    const DisplayProbes probes = tarsel::SystemDisplayProbes();
    // The probe runs while Xvfb is still alive. The assertions wait until after kill and waitpid,
    // so the child is always reaped even when they fail.
    const bool opened = !number.empty() && probes.x11(":" + number);
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    EXPECT_TRUE(opened) << ":" << number;
}
