#include "Platform.h"

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <tuple>
#include <unistd.h>

namespace tarsel {

namespace {

// The few entry points of libxcb the probe calls, with their C types.
struct XcbConnection;
using XcbConnect = XcbConnection* (*)(const char* display, int* screen);
using XcbHasError = int (*)(XcbConnection*);
using XcbDisconnect = void (*)(XcbConnection*);

bool CanOpenX11(const std::string& display) {
    void* library = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return false;
    const auto connect = reinterpret_cast<XcbConnect>(::dlsym(library, "xcb_connect"));
    const auto hasError =
        reinterpret_cast<XcbHasError>(::dlsym(library, "xcb_connection_has_error"));
    const auto disconnect = reinterpret_cast<XcbDisconnect>(::dlsym(library, "xcb_disconnect"));
    bool opened = false;
    if (connect && hasError && disconnect) {
        // The connection also proves the authorisation; xcb writes nothing on failure.
        XcbConnection* connection = connect(display.c_str(), nullptr);
        opened = connection && hasError(connection) == 0;
        if (connection)
            disconnect(connection);
    }
    ::dlclose(library);
    return opened;
}

// A Wayland compositor listens on a socket: the name itself when absolute, else in the user's
// runtime folder. Connecting asks nothing of it, so a refused or missing socket is the whole test.
bool CanOpenWayland(const std::string& display) {
    if (display.empty())
        return false;
    std::string path = display;
    if (path.front() != '/') {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (!runtime || !*runtime)
            return false;
        path = std::string(runtime) + "/" + display;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

} // namespace

PlatformChoice ChoosePlatform(const EnvironmentReader& environment, const DisplayProbes& probes,
                              bool automatic) {
    PlatformChoice choice;
    if (!environment("QT_QPA_PLATFORM").empty())
        return choice;
    std::string opened;
    for (const auto& [variable, platform, probe] :
         {std::tuple{"WAYLAND_DISPLAY", "wayland", &probes.wayland},
          std::tuple{"DISPLAY", "xcb", &probes.x11}}) {
        const std::string display = environment(variable);
        if (display.empty())
            continue;
        if ((*probe)(display)) {
            opened += opened.empty() ? platform : std::string(";") + platform;
        } else if (!choice.displayUnavailable) {
            choice.displayUnavailable = true;
            choice.unavailableDisplay = std::string(variable) + "=" + display;
        }
    }
    if (opened.empty()) {
        choice.platforms = "minimal";
        return choice;
    }
    const bool everyDisplayOpens = !choice.displayUnavailable;
    choice.displayUnavailable = false;
    choice.unavailableDisplay.clear();
    if (automatic) {
        // A platform that still fails (the display gone meanwhile, a plugin that won't load) must
        // not end an unattended run: it goes on without the window.
        choice.platforms = opened + ";minimal";
    } else if (!everyDisplayOpens) {
        choice.platforms = opened;
    } // else Qt chooses among the displays as it always does
    return choice;
}

DisplayProbes SystemDisplayProbes() {
    return {CanOpenX11, CanOpenWayland};
}

PlatformChoice ChoosePlatformForStart(bool automatic) {
    const PlatformChoice choice = ChoosePlatform(
        [](const char* name) {
            const char* value = std::getenv(name);
            return std::string(value ? value : "");
        },
        SystemDisplayProbes(), automatic);
    if (!choice.platforms.empty())
        ::setenv("QT_QPA_PLATFORM", choice.platforms.c_str(), 1);
    return choice;
}

} // namespace tarsel
