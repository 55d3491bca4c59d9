#!/usr/bin/env bash
# For each way the desktop ends a process (logout or shutdown, the terminal going away,
# Ctrl+C), and for a signal sent twice: types into the real application, sends the
# signal 0.1 s after the last key, and expects the application to end normally with
# every word in the journal file. The second argument names the signals of one case
# ("TERM", "TERM TERM"); without it every case runs, one after the other.
set -euo pipefail

app=$1
words="written just before the end"
. "$(dirname "$0")/e2e_lib.sh"
e2e_cases "${2:-}" TERM HUP INT "TERM TERM"
trap e2e_stop EXIT

for signals in "${cases[@]}"; do
  e2e_start "$app"
  e2e_focus_page
  xdotool type --delay 40 "$words"
  sleep 0.1
  for signal in $signals; do kill -s "$signal" "$pid"; done
  e2e_wait_exit
  saved=$(e2e_page)
  if [ "$saved" != "$prefix$words" ] || [ "$status" -ne 0 ]; then
    echo "$signals: exit status $status, expected page text '$prefix$words', found '$saved'"
    exit 1
  fi
  echo "$signals: saved '$saved'"
  e2e_stop
done
