#!/usr/bin/env bash
# Keys typed while the window's thread is behind (the process stopped), then SIGTERM,
# then the process goes on: the keys typed before the signal are in the journal file.
# With thousands of keys queued the quit still ends within its bound (a second) of what
# a quit takes anyway, keeping a beginning of them.
set -euo pipefail

app=$1
. "$(dirname "$0")/e2e_lib.sh"
trap e2e_stop EXIT

# terminate_stopped: sends SIGTERM to the stopped application, lets it go on and waits
# for its end. Sets elapsed to the milliseconds from going on to the end.
terminate_stopped() {
  kill -TERM "$pid"
  local started
  started=$(date +%s%N)
  kill -CONT "$pid"
  e2e_wait_exit
  elapsed=$((($(date +%s%N) - started) / 1000000))
}

# Keys queued before the signal are kept.
e2e_start "$app"
e2e_focus_page
xdotool type --delay 40 " before"
e2e_wait_page "$prefix before"
e2e_stop_and_type " queued"
terminate_stopped
usual=$elapsed
saved=$(e2e_page)
if [ "$status" -ne 0 ] || [ "$saved" != "$prefix before queued" ]; then
  echo "queued keys: exit status $status, page text '$saved' (expected '$prefix before queued')"
  exit 1
fi
echo "queued keys: saved '$saved', ended after $elapsed ms"
e2e_stop

# A flood does not hold the quit: it ends within the bound, and slack for a loaded
# machine, of the quit above (unbounded, 4000 keys take a minute and more under the
# sanitizers); what it kept is a beginning of what was typed.
flood=$(printf 'abcdefghij%.0s' $(seq 1 400))
e2e_start "$app"
e2e_focus_page
xdotool type --delay 40 " before"
e2e_wait_page "$prefix before"
e2e_stop_and_type "$flood"
terminate_stopped
saved=$(e2e_page)
kept=${saved#"$prefix before"}
if [ "$status" -ne 0 ] || [ "$kept" = "$saved" ] || [ "${flood:0:${#kept}}" != "$kept" ] \
  || [ "$elapsed" -gt $((usual + 5000)) ]; then
  echo "flood: exit status $status after $elapsed ms, kept ${#kept} of ${#flood} keys: '${saved:0:60}'"
  exit 1
fi
echo "flood: ended after $elapsed ms with ${#kept} of ${#flood} keys kept"
