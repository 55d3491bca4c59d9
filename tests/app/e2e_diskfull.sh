#!/usr/bin/env bash
# A start on a disk too full for SQLite's small -shm file: the window says that the disk
# that holds the journal is full and how much room is left (here the same sentence on the
# error output), never that the journal should be restored from a copy, and the journal
# keeps every byte. Once room is made, the next start opens the page.
set -euo pipefail

app=$1
. "$(dirname "$0")/e2e_lib.sh"
e2e_own_mounts "$0" "$@"
trap e2e_stop EXIT

e2e_home
folder=$(dirname "$db")
e2e_small_disk 4m
e2e_restart "$app"
e2e_focus_page
kill -TERM "$pid"
e2e_wait_exit
[ ! -e "$db-shm" ] || { echo "the quit left the -shm file"; exit 1; }

e2e_fill_disk 0
before=$(md5sum "$db")
e2e_refused_start "The disk that holds $db is full (0 bytes free). Make room on it"
! grep -qi "restore" "$work/start.err" || { echo "the start advised: $(cat "$work/start.err")"; exit 1; }
[ "$(md5sum "$db")" = "$before" ] || { echo "the journal changed"; exit 1; }
echo "full disk: $(head -n 1 "$work/start.err")"

rm "$folder/filler"
e2e_restart "$app" 2>"$work/start.err"
e2e_wait_page "$prefix"
! grep -F "$db" "$work/start.err" || { echo "with room made, the start said: $(cat "$work/start.err")"; exit 1; }
echo "room made: the page opens"
