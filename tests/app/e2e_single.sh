#!/usr/bin/env bash
# One process per journal, on the real application. A second start hands over to the
# first and ends: one window, the first's text kept and still typed into. A start while
# the first cannot answer (stopped) says that Tamsel is already open and changes nothing.
# After the first is killed with SIGKILL, the next start opens the journal.
# The second argument names one case (hand-over, not-answering, killed); without it every
# case runs, one after the other, each with a first start of its own.
set -euo pipefail

app=$1
. "$(dirname "$0")/e2e_lib.sh"
e2e_cases "${2:-}" hand-over not-answering killed
trap '[ -n "${watcher:-}" ] && kill "$watcher" 2>/dev/null; e2e_stop; [ -n "${first:-}" ] && kill -KILL "$first" 2>/dev/null || true' EXIT

for case in "${cases[@]}"; do
  e2e_start "$app"
  e2e_focus_page
  xdotool type --delay 40 "first"
  e2e_wait_page "${prefix}first"
  first=$pid

  case $case in
  hand-over)
    # A second start: it hands over and ends at once, with no window of its own.
    env --default-signal "$app" &
    pid=$!
    e2e_wait_exit
    [ "$status" -eq 0 ] || { echo "the second start ended with status $status"; exit 1; }
    pid=$first
    kill -0 "$first" || { echo "the first process ended"; exit 1; }
    [ "$(e2e_windows | wc -l)" -eq 1 ] || { echo "windows of the first: $(e2e_windows | wc -l)"; exit 1; }
    xdotool windowfocus --sync "$window"
    xdotool type --delay 40 " again"
    e2e_wait_page "${prefix}first again"
    echo "second start handed over; '$(e2e_page)' kept"
    ;;
  not-answering)
    # The first cannot answer: a third start says so and touches nothing. The journal's state
    # is read once the first has stopped: until then a save still due may change it.
    e2e_stop_process "$first"
    before=$(md5sum "$db" "$db-wal" 2>/dev/null || true)
    # Every opening of a journal file from here on is the third start's: the first is
    # stopped and the script reads nothing until the watch ends.
    command -v inotifywait >/dev/null || { echo "inotifywait is missing (inotify-tools)"; exit 1; }
    mkdir "$work/mark"
    inotifywait -m -e open,modify,create,delete,moved_to,attrib --format '%e %w%f' \
      "$(dirname "$db")" "$work/mark" >"$work/events" 2>"$work/watch.err" &
    watcher=$!
    for _ in $(seq 1 300); do
      grep -q "Watches established" "$work/watch.err" && break
      sleep 0.1
    done
    grep -q "Watches established" "$work/watch.err" || { echo "no watch: $(cat "$work/watch.err")"; exit 1; }
    env --default-signal "$app" 2>"$work/third.err" &
    pid=$!
    e2e_wait_alert
    grep -q "Tamsel is already open" "$work/third.err" || { echo "third start said: $(cat "$work/third.err")"; exit 1; }
    for _ in $(seq 1 20); do
      xdotool windowfocus --sync "$alert" 2>/dev/null || true
      xdotool key Return 2>/dev/null || true
      ! e2e_ended "$pid" || break
      sleep 0.2
    done
    e2e_wait_exit
    [ "$status" -eq 1 ] || { echo "the third start ended with status $status"; exit 1; }
    # A mark made after the third ended reaches the watch after every event of the third.
    touch "$work/mark/watched-to-here"
    for _ in $(seq 1 300); do
      grep -q "watched-to-here" "$work/events" && break
      sleep 0.1
    done
    kill "$watcher"
    wait "$watcher" 2>/dev/null || true
    watcher=
    grep -q "watched-to-here" "$work/events" || { echo "the watch saw no mark"; exit 1; }
    touched=$(grep -E "/journal\.sqlite(-wal|-shm|-journal)?$" "$work/events" || true)
    [ -z "$touched" ] || { echo "the third start touched the journal:"; echo "$touched"; exit 1; }
    [ "$(md5sum "$db" "$db-wal" 2>/dev/null || true)" = "$before" ] || { echo "the journal changed"; exit 1; }
    kill -CONT "$first"
    echo "a start while the first did not answer said so and ended"
    ;;
  killed)
    # Killed outright, the first leaves nothing that blocks the next start.
    kill -KILL "$first"
    wait "$first" 2>/dev/null || true
    first=
    e2e_restart "$app"
    [ "$(e2e_page)" = "${prefix}first" ] || { echo "after SIGKILL: '$(e2e_page)'"; exit 1; }
    e2e_quit_by_keyboard
    [ "$status" -eq 0 ] || { echo "the restarted application ended with status $status"; exit 1; }
    echo "restarted after SIGKILL with '$(e2e_page)'"
    ;;
  esac
  # The first, where it still runs, ends with the case.
  [ -z "$first" ] || pid=$first
  e2e_stop
  first=
done
