#!/usr/bin/env bash
# A key held down on the real application: the X server repeats it, as a release and a
# press at the same instant, and a busy application reads the press too late to see it as a
# repeat. Only the first press is typing, so a hold of over five seconds adds the one typing
# window of 4 s to the active time; the repeats still write their letters.
set -euo pipefail

app=$1
. "$(dirname "$0")/e2e_lib.sh"
trap e2e_stop EXIT

e2e_start "$app"
e2e_focus_page
# A session of its own for the hold: the keys that reached the page are in the last one.
e2e_quit_by_keyboard
[ "$status" -eq 0 ] || { echo "the first run ended with status $status"; exit 1; }
before=$(e2e_page)

e2e_restart "$app"
xdotool windowfocus --sync "$window"
# Repeats from 100 ms on, 50 a second: 250 of them take five seconds of the server's time.
xset r rate 100 50
held=250
xdotool keydown x
saved=
for _ in $(seq 1 600); do
  saved=$(e2e_page)
  tail=${saved#"$before"}
  [ "$tail" != "$saved" ] && [ "${#tail}" -ge "$held" ] && break
  sleep 0.1
done
xdotool keyup x
tail=${saved#"$before"}
case "$tail" in
  *[!x]*) echo "the hold wrote '$tail' after the page's text"; exit 1 ;;
esac
[ "${#tail}" -ge "$held" ] || { echo "only ${#tail} letters of the hold were saved"; exit 1; }
e2e_quit_by_keyboard
[ "$status" -eq 0 ] || { echo "the second run ended with status $status"; exit 1; }

active=$(sqlite3 -readonly "$db" "SELECT active_seconds FROM writing_sessions ORDER BY started_at DESC LIMIT 1")
echo "held for ${#tail} letters: $active s active"
awk -v a="$active" 'BEGIN { exit !(a >= 3.99 && a <= 4.01) }' ||
  { echo "a held key added $active s of active time, not the 4 s of its first press"; exit 1; }
