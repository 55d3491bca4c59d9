#!/usr/bin/env bash
# Starts the real application on a virtual X display with a fresh home folder,
# checks that its window's class is the one its desktop entry names (so a dock matches a
# window started from a terminal to the entry), types a few words and reads them back from
# the journal file.
set -euo pipefail

app=$1
words="hello from the smoke test"
. "$(dirname "$0")/e2e_lib.sh"
trap e2e_stop EXIT

e2e_start "$app"

entry=$(ls "$(dirname "$app")"/*.desktop)
wm_class=$(sed -n 's/^StartupWMClass=//p' "$entry")
classes=$(xprop -id "$window" WM_CLASS)
case "$classes" in
  *", \"$wm_class\"") echo "window class: $classes" ;;
  *) echo "the window's class ($classes) is not the entry's StartupWMClass ($wm_class)"; exit 1 ;;
esac

e2e_focus_page

xdotool type --delay 40 "$words"
expected="$prefix$words"
saved=
for _ in $(seq 1 300); do
  saved=$(e2e_page)
  [ "$saved" = "$expected" ] && break
  sleep 0.1
done
if [ "$saved" != "$expected" ]; then
  echo "expected page text '$expected', found '$saved'"
  exit 1
fi
echo "saved: $saved"
