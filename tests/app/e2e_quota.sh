#!/usr/bin/env bash
# A used-up disk quota is named, on the real application: the journal's home is a btrfs
# subvolume with a quota (a qgroup limit), Tamsel is killed after a save, and the quota is
# then used up, so that the next start cannot write what the write-ahead log needs. The
# window says the quota is used up, never that the disk reported a fault, and the journal
# keeps every byte; once room is made under the quota the page opens with every word.
# Needs root and a btrfs from a loop file (the per-user quotas of ext4 and XFS need a
# kernel built with them); elsewhere the script says it is skipped.
set -euo pipefail

app=$1
. "$(dirname "$0")/e2e_lib.sh"
[ "$(id -u)" -eq 0 ] || { echo "not run as root: skipped"; exit 77; }
command -v mkfs.btrfs >/dev/null || { echo "mkfs.btrfs is missing (btrfs-progs): skipped"; exit 77; }
e2e_own_mounts "$0" "$@"
base=$(mktemp -d)
trap 'e2e_stop; umount "$base/mnt" 2>/dev/null || true; rm -rf "$base"' EXIT
mkdir "$base/mnt"
truncate -s 256M "$base/image"
mkfs.btrfs -q "$base/image" >"$base/mkfs.out" 2>&1 || { echo "mkfs.btrfs failed: $(cat "$base/mkfs.out")"; exit 1; }
mount -o loop "$base/image" "$base/mnt" 2>"$base/mount.err" || { echo "cannot mount btrfs: $(cat "$base/mount.err"): skipped"; exit 77; }
btrfs subvolume create "$base/mnt/home" >/dev/null
btrfs quota enable "$base/mnt" 2>"$base/quota.err" || { echo "no quota on btrfs here: $(cat "$base/quota.err"): skipped"; exit 77; }
btrfs qgroup limit 16M "$base/mnt/home"
export TMPDIR=$base/mnt/home

e2e_home
e2e_restart "$app"
e2e_focus_page
words=" and then the power went"
e2e_crash_after "$words"
before=$(md5sum "$db" "$db-wal")

# Everything left under the quota taken: written until the quota refuses, and again once
# what was written is counted.
for n in 1 2 3; do
  dd if=/dev/zero of="$work/filler$n" bs=64k status=none 2>/dev/null || true
  sync
done
! dd if=/dev/zero of="$work/more" bs=64k count=16 status=none 2>/dev/null || { echo "the quota still takes 1 MiB"; exit 1; }

# What the start says is kept off the disk whose quota is used up.
e2e_refused_start "Your disk quota is used up on the disk that holds $db." "$base/start.err"
! grep -qi "fault" "$base/start.err" || { echo "the start said: $(cat "$base/start.err")"; exit 1; }
[ "$(md5sum "$db" "$db-wal")" = "$before" ] || { echo "the journal changed"; exit 1; }
echo "quota used up: $(head -n 1 "$base/start.err")"

rm -f "$work"/filler* "$work/more"
sync
e2e_restart "$app" 2>"$base/start.err"
e2e_wait_page "$prefix$words"
! grep -F "$db" "$base/start.err" || { echo "with room made, the start said: $(cat "$base/start.err")"; exit 1; }
echo "room made under the quota: the page opens with every word"
