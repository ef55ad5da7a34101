#!/bin/sh
# Runs a command on an X server of its own (Xvfb on a display number that the server picks
# itself, so parallel runs never meet) and stops the server afterwards. Without Xvfb the command
# does not run and this fails: the window tests on a real X server are never skipped quietly.
# Usage: on_x_server.sh command [arguments...]
set -eu

folder=$(mktemp -d "${TMPDIR:-/tmp}/tarsel-x-XXXXXX")
server=""
stop() {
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
unset WAYLAND_DISPLAY
QT_QPA_PLATFORM=xcb
export QT_QPA_PLATFORM
"$@"
