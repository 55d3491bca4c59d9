#!/usr/bin/env bash
# Runs a command as a screen reader would find it: in a private D-Bus session whose
# accessibility bus is up, with Qt's AT-SPI bridge on (a running screen reader turns it
# on; here QT_LINUX_ACCESSIBILITY_ALWAYS_ON does). The bridge exists only on X: run the
# command on a virtual X server (with-xvfb.sh) with QT_QPA_PLATFORM=xcb.
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
  exec dbus-run-session -- "$0" --inside "$@"
fi
shift
# Qt's bridge looks for the accessibility bus once, at start: it must be up before.
dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
exec "$@"
