#!/usr/bin/env bash
# One writer per journal whatever is done to the lock file, on the real application, with
# the person's Tamsel run as a user of its own (setpriv) and an administrator's as root on
# the same journal. At every step at most one process has the journal open, and every
# word typed into a window that took it is in the journal in the end.
#  - The administrator's Tamsel first: the person's start says that another user's Tamsel
#    has the journal open and to quit it first, never to remove the lock file; removing it
#    all the same changes nothing. Once the administrator's has quit, the person's opens.
#  - The person's Tamsel first, its lock file removed: a second start of the person hands
#    over to it, and the administrator's start says another user's Tamsel has it open.
# The second argument names one case (admin-first, person-first); without it every case
# runs, one after the other, each in a home folder of its own.
set -euo pipefail

app=$1
. "$(dirname "$0")/e2e_lib.sh"
e2e_cases "${2:-}" admin-first person-first
# Only root can start as another user.
[ "$(id -u)" -eq 0 ] || { echo "not run as root: skipped"; exit 77; }
user=4242
trap 'for p in ${others:-}; do kill -KILL "$p" 2>/dev/null || true; done; e2e_stop; rm -rf "${tools:-}"' EXIT
others=

e2e_as_user "$user" "$app"
admin=$tools/admin
# The administrator's runtime folder is its own, as root's is.
printf '#!/bin/sh\nXDG_RUNTIME_DIR=%s/adminrun exec "%s"\n' "$tools" "$app" >"$admin"
chmod 755 "$admin"
mkdir -m 700 "$tools/adminrun"

# The processes that have the journal open.
writers() { { find /proc/[0-9]*/fd -lname "$db" 2>/dev/null || true; } | cut -d/ -f3 | sort -u | xargs; }

# only_writer PID: PID is the one process with the journal open.
only_writer() {
  local found
  found=$(writers)
  [ "$found" = "$1" ] || { echo "writers: '$found', expected only $1"; exit 1; }
}

# type_into TEXT EXPECTED: types TEXT at the end of the running application's page and
# waits for EXPECTED to be saved.
type_into() {
  xdotool windowfocus --sync "$window"
  xdotool key ctrl+End
  xdotool type --delay 40 "$1"
  e2e_wait_page "$2"
}

# refused_beside WHO WHAT: a start with WHO beside the running application ($pid): it
# says, in an alert, that another user's Tamsel has the journal and to quit that one
# first, opens nothing, and is then closed.
refused_beside() {
  local who=$1 what=$2 holder=$pid
  env --default-signal "$who" 2>"$work/$what.err" &
  pid=$!
  others="$holder $pid"
  e2e_wait_alert || { echo "$what: $(cat "$work/$what.err")"; exit 1; }
  grep -q "another user" "$work/$what.err" && grep -q "Quit that Tamsel first" "$work/$what.err" \
    || { echo "$what said: $(cat "$work/$what.err")"; exit 1; }
  if grep -qi "remove" "$work/$what.err"; then echo "$what advised removing: $(cat "$work/$what.err")"; exit 1; fi
  only_writer "$holder"
  kill -TERM "$pid"
  e2e_wait_exit
  pid=$holder
  others=$holder
  echo "$what: said another user's Tamsel has the journal open"
}

for case in "${cases[@]}"; do
  e2e_home
  chown -R "$user:$user" "$work"
  e2e_restart "$person"
  e2e_focus_page
  xdotool type --delay 40 "seed"
  e2e_wait_page "${prefix}seed"
  e2e_quit_by_keyboard

  case $case in
  admin-first)
    # The administrator's Tamsel makes the lock file anew, root's with mode 0600.
    rm "$db.lock"
    e2e_restart "$admin"
    others=$pid
    only_writer "$pid"
    type_into " admin" "${prefix}seed admin"
    refused_beside "$person" "the person's start"
    rm "$db.lock"
    refused_beside "$person" "the person's start without the lock file"
    type_into " more" "${prefix}seed admin more"
    e2e_quit_by_keyboard
    others=
    [ -z "$(writers)" ] || { echo "writers after the quit: $(writers)"; exit 1; }

    # The administrator's has quit: the person's opens the journal with every word.
    e2e_restart "$person"
    others=$pid
    only_writer "$pid"
    [ "$(e2e_page)" = "${prefix}seed admin more" ] || { echo "the person's start found '$(e2e_page)'"; exit 1; }
    type_into " mine" "${prefix}seed admin more mine"
    echo "after the administrator's quit the person's Tamsel opened the journal"
    e2e_quit_by_keyboard
    others=
    [ "$(e2e_page)" = "${prefix}seed admin more mine" ] || { echo "at the end: '$(e2e_page)'"; exit 1; }
    ;;
  person-first)
    e2e_restart "$person"
    others=$pid
    only_writer "$pid"
    # The lock file removed while the person's runs.
    rm "$db.lock"
    first=$pid
    env --default-signal "$person" 2>"$work/second.err" &
    pid=$!
    others="$first $pid"
    e2e_wait_exit || { echo "the person's second start did not end: $(cat "$work/second.err")"; exit 1; }
    [ "$status" -eq 0 ] || { echo "the person's second start ended with $status: $(cat "$work/second.err")"; exit 1; }
    pid=$first
    others=$first
    only_writer "$pid"
    [ "$(e2e_windows | wc -l)" -eq 1 ] || { echo "windows of the first: $(e2e_windows | wc -l)"; exit 1; }
    echo "without the lock file the person's second start handed over"
    refused_beside "$admin" "the administrator's start"
    type_into " last" "${prefix}seed last"
    e2e_quit_by_keyboard
    others=
    [ "$(e2e_page)" = "${prefix}seed last" ] || { echo "at the end: '$(e2e_page)'"; exit 1; }
    ;;
  esac
  echo "every word kept: '$(e2e_page)'"
  e2e_stop
done
