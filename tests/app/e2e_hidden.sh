#!/usr/bin/env bash
# A holder that Tamsel may not look at is not taken for a Tamsel window, on the real
# application: /proc is mounted with hidepid=2 (in a mount namespace of the test's own), so
# that the person's Tamsel, run as a user of its own, cannot see root's processes. Root's
# flock holds the journal's folder with no Tamsel running: the window names an unknown
# program and its process (the kernel's lock table still gives it), never that Tamsel is
# already open. The journal stays unchanged, and once the program ends the next start
# opens it. Needs root; elsewhere the script says it is skipped.
set -euo pipefail

app=$1
. "$(dirname "$0")/e2e_lib.sh"
[ "$(id -u)" -eq 0 ] || { echo "not run as root: skipped"; exit 77; }
e2e_own_mounts "$0" "$@"
mount -t proc -o hidepid=2 proc /proc 2>/dev/null || { echo "/proc cannot be mounted with hidepid here: skipped"; exit 77; }
user=4242
trap 'for p in ${others:-}; do kill -KILL "$p" 2>/dev/null || true; done; e2e_stop; rm -rf "${tools:-}"' EXIT
others=
e2e_as_user "$user" "$app"

e2e_home
chown -R "$user:$user" "$work"
e2e_restart "$person"
e2e_focus_page
e2e_quit_by_keyboard
folder=$(dirname "$db")

e2e_hold "$folder"
others="$program $sleeper"
# What the person's processes see of root's: nothing.
! setpriv --reuid="$user" --regid="$user" --clear-groups -- test -e "/proc/$program" || { echo "/proc hides nothing"; exit 1; }
e2e_held_start "$person"
grep -qF "An unknown program (process $program) is using $folder, which holds your journal." <<<"$said" ||
  { echo "the start said: $said"; exit 1; }
echo "a holder out of sight was named: $said"

e2e_release
others=
e2e_restart "$person"
e2e_reach_page
echo "once the program ended the journal opened"
