#!/usr/bin/env bash
# Runs a command on a virtual X server of its own. The server chooses a free display
# number itself (-displayfd), so that many of these can start at once: xvfb-run -a
# guesses a number first, and two runs starting together can guess the same one.
# -noreset: a server that resets when its last client leaves refuses the next start
# of the application for a moment.
set -euo pipefail

dir=$(mktemp -d)
fifo=$dir/display
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$fifo" 2>"$dir/log" &
server=$!
cleanup() { kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT
display=
if ! read -r -t 60 display <"$fifo" || [ -z "$display" ]; then
  echo "the virtual X server did not start: $(cat "$dir/log")" >&2
  exit 1
fi
export DISPLAY=":$display"
# Without a session bus libdbus starts one through dbus-launch, forked from the thread on
# which Qt's accessibility bridge asks the bus at start. Under AddressSanitizer a child
# forked while another thread allocates can wait for ever on the allocator's lock, and the
# application with it. Where the caller gave no bus, it is one that is not there.
export DBUS_SESSION_BUS_ADDRESS=${DBUS_SESSION_BUS_ADDRESS:-unix:path=$dir/no-session-bus}
"$@"
