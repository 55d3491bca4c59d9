#!/usr/bin/env bash
# The desktop session's save requests over XSMP, from a session manager of our own to the
# real application. A checkpoint (SaveYourself without shutdown) saves the page and the
# application goes on; the session's end (SaveYourself with shutdown, then Die) saves
# and ends it normally.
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
