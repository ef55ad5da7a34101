#include "app/Platform.h"

#include <gtest/gtest.h>

#include <map>

using tarsel::ChoosePlatform;
using tarsel::DisplayProbes;
using tarsel::PlatformChoice;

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
        const DisplayProbes probes{[&](const std::string& display) {
                                       probed.push_back("x11 " + display);
                                       return display == ":0";
                                   },
                                   [&](const std::string& display) {
                                       probed.push_back("wayland " + display);
                                       return display == "wayland-0";
                                   }};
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
        EXPECT_EQ(probed.size(), c.environment.count("QT_QPA_PLATFORM") ? 0 : set);
    }
}

// The real probes against displays that cannot exist: no server, no socket, nothing printed.
TEST(SystemDisplayProbes, RefuseDisplaysThatNobodyServes) {
    const DisplayProbes probes = tarsel::SystemDisplayProbes();
    EXPECT_FALSE(probes.x11(":65000"));
    EXPECT_FALSE(probes.x11("no-such-host.invalid/unix:7"));
    EXPECT_FALSE(probes.wayland("/nonexistent/wayland-0"));
    EXPECT_FALSE(probes.wayland(std::string(200, 'w'))); // longer than a socket's name may be
}
