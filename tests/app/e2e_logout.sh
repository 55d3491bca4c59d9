#!/usr/bin/env bash
# A desktop logout under a real session manager (xsm): its Shutdown, Immediately sends Die
# to the application while the window's thread is behind (stopped, keys typed, then it
# goes on). The application ends normally with the keys typed before the logout saved, as
# after SIGTERM.
set -euo pipefail

app=$1
. "$(dirname "$0")/e2e_lib.sh"
command -v xsm >/dev/null || { echo "xsm is missing (x11-session-utils)"; exit 1; }
command -v iceauth >/dev/null || { echo "iceauth, which xsm runs, is missing (x11-xserver-utils)"; exit 1; }
trap 'e2e_stop; [ -n "${manager:-}" ] && kill "$manager" 2>/dev/null || true; rm -rf "${smhome:-}"' EXIT

# xsm starts what its home's .xsmstartup lists with its address: here, a line that
# writes the address down.
smhome=$(mktemp -d)
# Its clients prove themselves with the cookies it writes there.
export ICEAUTHORITY=$smhome/.ICEauthority
echo "sh -c 'echo \"\$SESSION_MANAGER\" >$smhome/address'" >"$smhome/.xsmstartup"
HOME=$smhome xsm >"$smhome/xsm.log" 2>&1 &
manager=$!
for _ in $(seq 1 300); do
  [ -s "$smhome/address" ] && break
  sleep 0.1
done
[ -s "$smhome/address" ] || { echo "xsm gave no address: $(cat "$smhome/xsm.log")"; exit 1; }
SESSION_MANAGER=$(cat "$smhome/address")
export SESSION_MANAGER
control=$(xdotool search --sync --name '^xsm: ' | head -n 1)

e2e_start "$app"
e2e_focus_page
xdotool type --delay 40 " before"
e2e_wait_page "$prefix before"
e2e_stop_and_type " queued"

# xsm's buttons are windows of their own: Shutdown is the last one, and its menu (a new
# window on the root) has Immediately as its second entry, chosen by releasing the button
# over it.
shutdown=$(xwininfo -id "$control" -tree | awk '/^        0x/ { w = $1 } END { print w }')
toplevels() { xwininfo -root -children | awk '/^ *0x/ { print $1 }' | sort; }
before=$(toplevels)
# Above the application's window, which would take the click.
xdotool windowraise "$control"
# absolute WINDOW DX DY: the screen position DX, DY into WINDOW.
absolute() { xwininfo -id "$1" | awk -v dx="$2" -v dy="$3" '/Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 } END { print x + dx, y + dy }'; }
xdotool mousemove $(absolute "$shutdown" 10 8) mousedown 1
menu=
for _ in $(seq 1 100); do
  for w in $(comm -13 <(echo "$before") <(toplevels)); do
    xwininfo -id "$w" | grep 'IsViewable' >/dev/null && menu=$w
  done
  [ -n "$menu" ] && break
  sleep 0.1
done
[ -n "$menu" ] || { xdotool mouseup 1; echo "xsm's Shutdown menu did not open"; exit 1; }
height=$(xwininfo -id "$menu" | awk '/Height:/ { print $2 }')
xdotool mousemove $(absolute "$menu" 10 $((height * 3 / 4))) mouseup 1
# Die waits in the application's connection to the session manager, beside the keys.
for _ in $(seq 1 300); do
  [ -n "$(ss -xHnp 2>/dev/null | awk -v p="pid=$pid," 'index($0, p) && $3 > 0 && $3 < 64')" ] && break
  sleep 0.1
done
kill -CONT "$pid"
e2e_wait_exit
saved=$(e2e_page)
if [ "$status" -ne 0 ] || [ "$saved" != "$prefix before queued" ]; then
  echo "logout: exit status $status, page text '$saved' (expected '$prefix before queued')"
  exit 1
fi
echo "logout: saved '$saved', exit status 0"
