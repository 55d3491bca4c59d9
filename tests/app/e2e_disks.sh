#!/usr/bin/env bash
# A disk that cannot take the journal's writing is named for what it is, on the real
# application, with the journal on a small disk of its own (a tmpfs):
#  - mounted read-only, with the lock file beside the journal and without it: the window
#    says that the disk is mounted read-only, never that the files may not belong to the
#    person;
#  - no file can be made on it though bytes are free: the window says that the disk can
#    hold no more files, never that it has 0 bytes free.
# Each time the journal keeps every byte, and once the disk takes files again it opens.
set -euo pipefail

app=$1
. "$(dirname "$0")/e2e_lib.sh"
e2e_own_mounts "$0" "$@"
trap e2e_stop EXIT

e2e_home
folder=$(dirname "$db")
# Room for the journal, its companions and its lock file, and for few files more.
e2e_small_disk 16m nr_inodes=48
e2e_restart "$app"
e2e_focus_page
kill -TERM "$pid"
e2e_wait_exit
before=$(md5sum "$db")

# refused_with SENTENCE: a start shows SENTENCE (the same on the error output), and the
# journal is unchanged.
refused_with() {
  e2e_refused_start "$1"
  [ "$(md5sum "$db")" = "$before" ] || { echo "the journal changed"; exit 1; }
}

mount -o remount,ro "$folder"
readOnly="The disk that holds $db is mounted read-only, so Tamsel cannot write your journal there. Mount it for writing, then start Tamsel again."
refused_with "$readOnly"
! grep -qi "belong" "$work/start.err" || { echo "read-only, the start said: $(cat "$work/start.err")"; exit 1; }
echo "read-only: $(head -n 1 "$work/start.err")"
mount -o remount,rw "$folder"
rm "$db.lock"
mount -o remount,ro "$folder"
refused_with "$readOnly"
echo "read-only, no lock file: $(head -n 1 "$work/start.err")"
mount -o remount,rw "$folder"
: >"$db.lock"

# Every free file taken by an empty one: the disk keeps most of its bytes.
i=0
while : 2>/dev/null >"$folder/empty$i"; do i=$((i + 1)); done
[ "$(stat -f -c %a "$folder")" -gt 1000 ] || { echo "the disk has no bytes left"; exit 1; }
refused_with "The disk that holds $db can hold no more files"
! grep -qF "0 bytes free" "$work/start.err" || { echo "no files left, the start said: $(cat "$work/start.err")"; exit 1; }
echo "no more files: $(head -n 1 "$work/start.err")"

rm "$folder"/empty*
e2e_restart "$app" 2>"$work/start.err"
e2e_reach_page
! grep -F "$db" "$work/start.err" || { echo "with files free again, the start said: $(cat "$work/start.err")"; exit 1; }
echo "files free again: the page opens"
