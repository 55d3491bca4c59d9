#!/usr/bin/env bash
# Runs a command against a private, unlocked Secret Service: its own D-Bus session and a
# gnome-keyring-daemon whose "login" collection lives in a throw-away home folder.
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
  home=$(mktemp -d)
  trap 'rm -rf "$home"' EXIT
  export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
         XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run"
  mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
  dbus-run-session -- "$0" --inside "$@"
  exit $?
fi
shift

# --unlock creates the "login" collection with this password when missing and makes it the default.
eval "$(printf '%s' 'tamsel-test' | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL
# The daemon leaves with the private bus when dbus-run-session ends.
exec "$@"
