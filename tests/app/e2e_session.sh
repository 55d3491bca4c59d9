#!/usr/bin/env bash
# The desktop session's save requests over XSMP, from a session manager of our own to the
# real application. A checkpoint (SaveYourself without shutdown) saves the page and the
# application goes on; the session's end (SaveYourself with shutdown, then Die) saves
# and ends it normally. The session's end with no save before it (Die alone, as a manager's
# immediate shutdown sends) while the window's thread is behind: the keys typed before it
# are saved, as after SIGTERM.
set -euo pipefail

app=$1
manager=$2
. "$(dirname "$0")/e2e_lib.sh"
trap 'e2e_stop; [ -n "${MANAGER_PID:-}" ] && kill "$MANAGER_PID" 2>/dev/null || true' EXIT

coproc MANAGER { exec "$manager"; }
# expect LINE: the manager's next report, within 30 s.
expect() {
  local line
  IFS= read -r -t 30 line <&"${MANAGER[0]}" || { echo "the manager said nothing (expected '$1')"; return 1; }
  [ "$line" = "$1" ] || { echo "the manager said '$line', expected '$1'"; return 1; }
}
IFS= read -r -t 30 address <&"${MANAGER[0]}"
case "$address" in SESSION_MANAGER=*) export "$address" ;; *) echo "no address: '$address'"; exit 1 ;; esac

e2e_start "$app"
expect registered
expect "save done 1"
e2e_focus_page

# A checkpoint right after a key, before the page's own save is due (0.7 s after the
# last key). The keys reach the page on another connection than the request: the words
# are saved first, then one key is pressed and the request sent once the application has
# read it.
text="${prefix}saved at the checkpoint"
xdotool type --delay 40 "saved at the checkpoint"
e2e_wait_page "$text"
e2e_type_read "!"
echo save >&"${MANAGER[1]}"
expect "save done 1"
[ "$(e2e_page)" = "$text!" ] || { echo "after the checkpoint: '$(e2e_page)'"; exit 1; }
case "$(ps -o stat= -p "$pid" 2>/dev/null || true)" in Z* | '') echo "the checkpoint ended the application"; exit 1 ;; esac
# Still running and still writing.
xdotool type --delay 40 " And more."
e2e_wait_page "$text! And more."
echo "checkpoint: saved '$(e2e_page)', still running"

# The session ends.
e2e_type_read "!"
echo shutdown >&"${MANAGER[1]}"
expect "shutdown done 1"
[ "$(e2e_page)" = "$text! And more.!" ] || { echo "after the shutdown save: '$(e2e_page)'"; exit 1; }
echo die >&"${MANAGER[1]}"
e2e_wait_exit
[ "$status" -eq 0 ] || { echo "the application ended with status $status"; exit 1; }
[ "$(e2e_page)" = "$text! And more.!" ] || { echo "at the end: '$(e2e_page)'"; exit 1; }
echo "session end: saved '$(e2e_page)', exit status 0"
expect closed

# Die alone, sent while the application is stopped with keys queued, then it goes on.
e2e_restart "$app"
expect registered
expect "save done 1"
xdotool windowfocus --sync "$window"
xdotool key ctrl+End
e2e_type_read "?"
e2e_wait_page "$text! And more.!?"
e2e_stop_and_type " queued"
echo die >&"${MANAGER[1]}"
# The request waits in the application's connection to the manager, beside the keys.
for _ in $(seq 1 300); do
  [ "$(ss -xHnp 2>/dev/null | awk -v p="pid=$pid," 'index($0, p) && $3 > 0 && $3 < 64 { n++ } END { print n + 0 }')" -gt 0 ] && break
  sleep 0.1
done
kill -CONT "$pid"
e2e_wait_exit
[ "$status" -eq 0 ] || { echo "after Die: exit status $status"; exit 1; }
[ "$(e2e_page)" = "$text! And more.!? queued" ] || { echo "after Die: '$(e2e_page)'"; exit 1; }
echo "immediate shutdown: saved '$(e2e_page)', exit status 0"
