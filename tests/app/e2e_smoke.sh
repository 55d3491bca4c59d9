#!/usr/bin/env bash
# Starts the real application on the X display of xvfb-run with a fresh home folder,
# types a few words and reads them back from the journal file.
set -euo pipefail

app=$1
words="hello from the smoke test"

work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

export HOME=$work XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache
unset QT_QPA_PLATFORM
export QT_QPA_PLATFORM=xcb
db=$XDG_DATA_HOME/Tamsel/journal.sqlite

"$app" &
pid=$!

# Bounded waits: the window, then the saved page.
window=
for _ in $(seq 1 600); do
  window=$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | head -n 1 || true)
  [ -n "$window" ] && break
  kill -0 "$pid" || { echo "the application exited early"; exit 1; }
  sleep 0.1
done
[ -n "$window" ] || { echo "no window appeared"; exit 1; }
[ -f "$db" ] || { echo "no journal at $db"; exit 1; }

# A fresh journal first asks where the writing is kept: the first choice (this computer)
# has the focus, so space takes it. A space that lands on the page becomes part of the prefix.
windows() { xdotool search --onlyvisible --pid "$pid" 2>/dev/null || true; }
# Generous bounds: a loaded machine running sanitizer builds starts slowly.
for _ in $(seq 1 300); do
  [ "$(windows | wc -l)" -ge 2 ] && break
  sleep 0.1
done
for _ in $(seq 1 50); do
  [ "$(windows | wc -l)" -ge 2 ] || break
  for w in $(windows); do
    xdotool windowfocus --sync "$w" 2>/dev/null || true
    xdotool key space
  done
  sleep 0.2
done
window=$(windows | head -n 1)

page() { sqlite3 -readonly "$db" "SELECT markdown FROM entries ORDER BY entry_date DESC LIMIT 1" 2>/dev/null || true; }

# Without a window manager the window becomes active only on its first key event, which
# may itself be lost: type a single "x" until one reaches the page.
xdotool windowfocus --sync "$window"
prefix=
for _ in $(seq 1 20); do
  xdotool type "x"
  for _ in $(seq 1 50); do
    prefix=$(page)
    [ -n "$prefix" ] && break
    sleep 0.1
  done
  [ -n "$prefix" ] && break
done
[ -n "$prefix" ] || { echo "no key reached the page"; exit 1; }

xdotool type --delay 40 "$words"
expected="$prefix$words"
saved=
for _ in $(seq 1 300); do
  saved=$(page)
  [ "$saved" = "$expected" ] && break
  sleep 0.1
done
if [ "$saved" != "$expected" ]; then
  echo "expected page text '$expected', found '$saved'"
  exit 1
fi
echo "saved: $saved"
