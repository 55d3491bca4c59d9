#!/usr/bin/env bash
# The lock that keeps one writer per journal, on the real application, when it cannot be
# used. A lock file that is a symbolic link, or that this user may not open: each start
# shows in its window what is wrong, touches neither the journal nor the link's target,
# and once the named file is removed the next start opens the journal.
# A pipe in the lock file's place is refused the same way, without waiting.
# A start that reaches the running one through a linked data folder, or from another
# runtime folder, hands over to it; a start while the first could not listen says the
# journal is open in another window.
# The second argument names one case (link, unreadable, pipe, read-only, linked-data,
# other-runtime, no-socket); without it every case runs, one after the other, each in a
# journal of its own.
set -euo pipefail

app=$1
. "$(dirname "$0")/e2e_lib.sh"
e2e_cases "${2:-}" link unreadable pipe read-only linked-data other-runtime no-socket
trap 'for p in ${others:-}; do kill -KILL "$p" 2>/dev/null || true; done; e2e_stop; rm -f "${restricted:-}"' EXIT

# Root opens any file whatever its mode; without these capabilities it is held to the
# file's mode like any user.
restricted=$(mktemp)
if [ "$(id -u)" -eq 0 ]; then
  printf '#!/bin/sh\nexec setpriv --bounding-set -dac_override,-dac_read_search -- "%s"\n' "$app" >"$restricted"
else
  printf '#!/bin/sh\nexec "%s"\n' "$app" >"$restricted"
fi
chmod +x "$restricted"
others=

# lock_refused KIND: two starts at once each show a window and say what is wrong with the
# lock file (the window's text is the unit tests' business; here the same sentence on the
# error output), and change nothing; then they are ended.
lock_refused() {
  local kind=$1 starts= before after
  before=$(ls -l --time-style=+ "$(dirname "$db")"; md5sum "$db" "$elsewhere")
  for n in 1 2; do
    e2e_restart "$restricted" 2>"$work/start$n.err"
    starts="$starts $pid"
    others="$others $pid"
  done
  for n in 1 2; do
    grep -qF "$db.lock" "$work/start$n.err" || { echo "$kind, start $n said: $(cat "$work/start$n.err")"; return 1; }
  done
  after=$(ls -l --time-style=+ "$(dirname "$db")"; md5sum "$db" "$elsewhere")
  [ "$after" = "$before" ] || { printf '%s: the folder changed\n%s\n%s\n' "$kind" "$before" "$after"; return 1; }
  for p in $starts; do
    kill -TERM "$p"
    pid=$p
    e2e_wait_exit
  done
  others=
  echo "$kind: both starts showed what is wrong and changed nothing"
}

# opens_once_removed WHAT: once the lock file is removed, the next start opens the journal
# with its page, and quits.
opens_once_removed() {
  rm "$db.lock"
  e2e_restart "$restricted"
  [ "$(e2e_page)" = "${prefix}seed" ] || { echo "after removing $1: '$(e2e_page)'"; exit 1; }
  e2e_quit_by_keyboard
}

# hands_over WHAT ERRFILE COMMAND...: starts COMMAND beside the running application
# ($pid, kept as first) and expects it to hand over and end with status 0, leaving the
# first with its one window; then quits the first.
hands_over() {
  local what=$1 err=$2
  shift 2
  first=$pid
  others=$first
  "$@" 2>"$err" &
  pid=$!
  e2e_wait_exit || { echo "the start $what did not end: $(cat "$err")"; exit 1; }
  [ "$status" -eq 0 ] || { echo "the start $what ended with $status: $(cat "$err")"; exit 1; }
  pid=$first
  [ "$(e2e_windows | wc -l)" -eq 1 ] || { echo "windows of the first: $(e2e_windows | wc -l)"; exit 1; }
  e2e_quit_by_keyboard
  others=
}

for case in "${cases[@]}"; do
  # A journal with a page, then quit.
  e2e_start "$app"
  e2e_focus_page
  xdotool type --delay 40 "seed"
  e2e_wait_page "${prefix}seed"
  e2e_quit_by_keyboard
  elsewhere=$work/elsewhere
  echo "someone's file" >"$elsewhere"

  case $case in
  link)
    rm "$db.lock"
    ln -s "$elsewhere" "$db.lock"
    lock_refused "a link for a lock file"
    opens_once_removed "the link"
    [ "$(cat "$elsewhere")" = "someone's file" ] || { echo "the link's target changed"; exit 1; }
    echo "with the link removed the journal opened"
    ;;
  unreadable)
    chmod 000 "$db.lock"
    lock_refused "a lock file this user may not open"
    opens_once_removed "the lock file"
    echo "with the lock file removed the journal opened"
    ;;
  pipe)
    # A pipe that no one writes to would hold an opening for reading for ever.
    rm "$db.lock"
    mkfifo -m 0400 "$db.lock"
    lock_refused "a pipe for a lock file"
    opens_once_removed "the pipe"
    echo "with the pipe removed the journal opened"
    ;;
  read-only)
    # A lock file this user may only read still locks: its holder cannot write in it
    # whether it listens, and a later start reaches it through the socket all the same.
    chmod 400 "$db.lock"
    e2e_restart "$restricted"
    hands_over "beside a read-only lock" "$work/readonly.err" env --default-signal "$restricted"
    echo "a read-only lock file still kept one process"
    ;;
  linked-data)
    # The same journal through a linked data folder: the second start hands over.
    e2e_restart "$app"
    ln -s "$XDG_DATA_HOME" "$work/linked"
    hands_over "through the link" "$work/linked.err" env --default-signal XDG_DATA_HOME="$work/linked" "$app"
    echo "a start through a linked data folder handed over"
    ;;
  other-runtime)
    # A start from another runtime folder (a terminal without the desktop's variables,
    # su) reaches the first where it listens.
    e2e_restart "$app"
    mkdir -m 700 "$work/run2"
    hands_over "from another runtime folder" "$work/run2.err" env --default-signal XDG_RUNTIME_DIR="$work/run2" "$app"
    echo "a start from another runtime folder handed over"
    ;;
  no-socket)
    # A runtime folder where no socket can be made (its path is longer than a socket's
    # name may be): the first opens the journal all the same, and a second start says
    # the journal is open in another window, without advising to end it.
    export XDG_RUNTIME_DIR=$work/run/$(printf 'r%.0s' $(seq 1 120))
    mkdir -m 700 "$XDG_RUNTIME_DIR"
    e2e_restart "$app"
    first=$pid
    others=$first
    env --default-signal "$app" 2>"$work/second.err" &
    pid=$!
    e2e_wait_alert || { echo "the second start said: $(cat "$work/second.err")"; exit 1; }
    grep -q "Your journal is open in another Tamsel window" "$work/second.err" || { echo "the second start said: $(cat "$work/second.err")"; exit 1; }
    if grep -qiE "does not answer|end it" "$work/second.err"; then echo "advised to end it: $(cat "$work/second.err")"; exit 1; fi
    kill -TERM "$pid"
    e2e_wait_exit
    pid=$first
    kill -0 "$first" || { echo "the first ended"; exit 1; }
    e2e_quit_by_keyboard
    others=
    echo "a start while the first could not listen said the journal is open elsewhere"
    ;;
  esac
  e2e_stop
done
