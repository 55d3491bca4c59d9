#!/usr/bin/env bash
# The journal's holder found on btrfs, where stat gives a subvolume's device and the
# kernel's lock table the file system's: e2e_holder (another program named) and
# e2e_writers (another user's Tamsel recognised, no file to remove) run with their home
# folders in a subvolume of a btrfs made on a loop file. Needs root, and a system that
# lets it mount one; elsewhere the script says it is skipped.
# The second argument names one script and one of its cases ("holder program"); without it
# both scripts run with every case.
set -euo pipefail

app=$1
here=$(dirname "$0")
read -r script case <<<"${2:-}"
[ "$(id -u)" -eq 0 ] || { echo "not run as root: skipped"; exit 77; }
command -v mkfs.btrfs >/dev/null || { echo "mkfs.btrfs is missing (btrfs-progs): skipped"; exit 77; }
base=$(mktemp -d)
trap 'umount -l "$base/mnt" 2>/dev/null || true; rm -rf "$base"' EXIT
# The other user of e2e_writers reaches its home folder through these.
chmod 755 "$base"
mkdir "$base/mnt"
truncate -s 256M "$base/image"
mkfs.btrfs -q "$base/image" >"$base/mkfs.out" 2>&1 || { echo "mkfs.btrfs failed: $(cat "$base/mkfs.out")"; exit 1; }
mount -o loop "$base/image" "$base/mnt" 2>"$base/mount.err" || { echo "cannot mount btrfs: $(cat "$base/mount.err"): skipped"; exit 77; }
btrfs subvolume create "$base/mnt/home" >/dev/null
chmod 1777 "$base/mnt/home"
[ "$(stat -c %d "$base/mnt/home")" != "$(stat -c %d "$base/mnt")" ] || { echo "the subvolume has the file system's device"; exit 1; }

export TMPDIR=$base/mnt/home
if [ -n "$script" ]; then
  bash "$here/e2e_$script.sh" "$app" "$case"
  echo "on btrfs: e2e_$script $case"
else
  bash "$here/e2e_holder.sh" "$app"
  bash "$here/e2e_writers.sh" "$app"
  echo "on btrfs: the holder named, another user's Tamsel recognised"
fi
