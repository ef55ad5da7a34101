#pragma once

// Which of Qt's platforms the program starts on. Left to itself, Qt tries a DISPLAY or
// WAYLAND_DISPLAY it cannot open (one inherited by a cron job or an ssh session), complains on
// standard error and, without a fallback, ends the process. So the program tries the display
// first, quietly, and names only the platforms that will start.

#include <functional>
#include <string>

namespace tarsel {

// Whether a display named by DISPLAY or WAYLAND_DISPLAY can be opened now.
struct DisplayProbes {
    std::function<bool(const std::string& display)> x11;
    std::function<bool(const std::string& display)> wayland;
};

struct PlatformChoice {
    // The value for QT_QPA_PLATFORM; empty when Qt's own choice stands (the user set the variable,
    // or an interactive run where every display that is set opens).
    std::string platforms;
    // A DISPLAY or WAYLAND_DISPLAY was set, and none of them could be opened.
    bool displayUnavailable = false;
    std::string unavailableDisplay; // the first of them, as "DISPLAY=:99"
};

// The environment variable's value, empty when it is unset.
using EnvironmentReader = std::function<std::string(const char* name)>;

// A platform the user chose stands. Otherwise the displays that open are listed (Wayland before X,
// as Qt tries them), and an automatic run keeps the minimal platform as its last resort; the window
// of an interactive run keeps Qt's own choice when every display that is set opens. When none
// opens, or none is set, the minimal platform alone.
PlatformChoice ChoosePlatform(const EnvironmentReader& environment, const DisplayProbes& probes,
                              bool automatic);

// X through the X client library (loaded only for the probe; none installed is no display),
// Wayland by connecting to the compositor's socket.
DisplayProbes SystemDisplayProbes();

// Chooses from the process's environment and sets QT_QPA_PLATFORM. Must run before the
// application object exists.
PlatformChoice ChoosePlatformForStart(bool automatic);

} // namespace tarsel
