#!/usr/bin/env bash
# Today's page opened again after a restart, a short one and one of over 7,000 characters:
# the caret waits at the page's end, so the first letter typed goes on where the person
# stopped, as the journal file shows.
set -euo pipefail

app=$1
. "$(dirname "$0")/e2e_lib.sh"
trap e2e_stop EXIT

# type_after_restart: types letters, without moving the caret, until one reaches the page
# of a restarted application (without a window manager the first key may be lost), then
# checks that the saved text is the page's text before with only those letters after it.
type_after_restart() {
  local before letters=qjzwvk letter tail
  before=$(e2e_page)
  xdotool windowfocus --sync "$window"
  for i in $(seq 0 5); do
    letter=${letters:$i:1}
    xdotool type "$letter"
    for _ in $(seq 1 50); do
      [ "$(e2e_page)" != "$before" ] && break 2
      sleep 0.1
    done
  done
  saved=$(e2e_page)
  tail=${saved#"$before"}
  if [ "$tail" = "$saved" ] || [ -z "$tail" ] || [ -n "${tail//[${letters:0:$((i + 1))}]/}" ]; then
    echo "typed '${letters:0:$((i + 1))}' after a restart: the page reads '${saved:0:60}…' (${#saved} characters), it read '${before:0:60}…' (${#before})"
    return 1
  fi
}

e2e_start "$app"
e2e_focus_page
xdotool type --delay 40 "First line"
xdotool key Return
xdotool type --delay 40 "and the second one"
e2e_wait_page "${prefix}First line
and the second one"
e2e_quit_by_keyboard

e2e_restart "$app"
type_after_restart
echo "short page: '$saved'"
e2e_quit_by_keyboard

# A long page, as written on another day of the same run: over 7,000 characters in
# paragraphs.
long=$work/long.md
for i in $(seq 1 100); do
  printf 'Paragraph %d goes on about the day, the weather and the plans for it.\n\n' "$i"
done >"$long"
printf 'The last line.' >>"$long"
sqlite3 "$db" "UPDATE entries SET markdown = CAST(readfile('$long') AS TEXT)
               WHERE entry_date = (SELECT MAX(entry_date) FROM entries)"
[ "$(e2e_page | wc -c)" -gt 7000 ] || { echo "the long page was not stored"; exit 1; }
e2e_restart "$app"
type_after_restart
echo "long page ends: '${saved: -20}'"
e2e_quit_by_keyboard
