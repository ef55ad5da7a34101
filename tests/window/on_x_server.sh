#!/bin/sh
# Runs a command on an X server of its own (Xvfb on a display number that the server picks
# itself, so parallel runs never meet) and stops the server afterwards. Without Xvfb the command
# does not run and this fails: the window tests on a real X server are never skipped quietly.
# With --window-manager a window manager (openbox) runs on it too, as on a user's desktop: it
# places, maximises and restores windows and gives the boxes their frames.
# Usage: on_x_server.sh [--window-manager] command [arguments...]
set -eu

manage=no
if [ "${1:-}" = "--window-manager" ]; then
    manage=yes
    shift
fi

folder=$(mktemp -d "${TMPDIR:-/tmp}/tarsel-x-XXXXXX")
server=""
manager=""
stop() {
    if [ -n "$manager" ]; then
        kill "$manager" 2>/dev/null || true
        wait "$manager" 2>/dev/null || true
    fi
    if [ -n "$server" ]; then
        kill "$server" 2>/dev/null || true
        wait "$server" 2>/dev/null || true
    fi
    rm -rf "$folder"
}
trap stop EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

if ! command -v Xvfb >/dev/null 2>&1; then
    echo "on_x_server.sh: Xvfb is not installed (package xvfb; scripts/test installs it)" >&2
    exit 1
fi
mkfifo "$folder/display"
# Room for the window at scale 2 and for the dialogs it opens.
Xvfb -displayfd 3 -terminate -screen 0 3200x2000x24 -nolisten tcp 3>"$folder/display" 2>"$folder/log" &
server=$!
if ! read -r number <"$folder/display" || [ -z "$number" ]; then
    echo "on_x_server.sh: Xvfb did not start:" >&2
    cat "$folder/log" >&2
    exit 1
fi
DISPLAY=":$number"
export DISPLAY
if [ "$manage" = yes ]; then
    if ! command -v openbox >/dev/null 2>&1; then
        echo "on_x_server.sh: openbox is not installed (package openbox; scripts/test installs it)" >&2
        exit 1
    fi
    # Its settings and cache in this run's folder; it says when it manages the screen.
    HOME="$folder" XDG_CONFIG_HOME="$folder" XDG_CACHE_HOME="$folder" \
        openbox --sm-disable --startup "touch '$folder/managing'" >"$folder/manager-log" 2>&1 &
    manager=$!
    waited=0
    while [ ! -e "$folder/managing" ]; do
        if ! kill -0 "$manager" 2>/dev/null || [ "$waited" -ge 300 ]; then
            echo "on_x_server.sh: openbox did not start:" >&2
            cat "$folder/manager-log" >&2
            exit 1
        fi
        sleep 0.1
        waited=$((waited + 1))
    done
fi
unset WAYLAND_DISPLAY
QT_QPA_PLATFORM=xcb
export QT_QPA_PLATFORM
"$@"
