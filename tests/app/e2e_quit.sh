#!/usr/bin/env bash
# Ctrl+Q on the real application, pressed in the first-run sheet, on a page just typed
# into and in the Settings window: the application ends normally with every word in the
# journal file. Quitting is no choice: the sheet comes back at the next start.
# The second argument names one case (sheet, page, settings); without it every case runs.
set -euo pipefail

app=$1
words="written just before quitting"
. "$(dirname "$0")/e2e_lib.sh"
e2e_cases "${2:-}" sheet page settings
trap e2e_stop EXIT

onboarded() { sqlite3 -readonly "$db" "SELECT COALESCE(MAX(onboarded), 0) FROM app_state" 2>/dev/null || true; }

for at in "${cases[@]}"; do
  e2e_start "$app"
  target=$window
  if [ "$at" = sheet ]; then
    e2e_wait_sheet
    target=$sheet
    expected= expectedOnboarded=0
  else
    e2e_focus_page
    xdotool type --delay 40 "$words"
    expected=$prefix$words expectedOnboarded=1
  fi
  if [ "$at" = settings ]; then
    # The window found is the Settings window itself, not merely a second one.
    target=
    for _ in $(seq 1 20); do
      xdotool key ctrl+comma
      for _ in $(seq 1 10); do
        target=$(xdotool search --onlyvisible --pid "$pid" --name '^Settings' 2>/dev/null | head -n 1 || true)
        [ -n "$target" ] && break 2
        sleep 0.1
      done
    done
    [ -n "$target" ] || { echo "no Settings window appeared"; exit 1; }
  fi
  e2e_quit_by_keyboard "$target"
  saved=$(e2e_page)
  if [ "$status" -ne 0 ] || [ "$saved" != "$expected" ] || [ "$(onboarded)" != "$expectedOnboarded" ]; then
    echo "$at: exit status $status, page text '$saved' (expected '$expected'), onboarded $(onboarded)"
    exit 1
  fi
  echo "$at: quit with '$saved' saved"
  e2e_stop
done
