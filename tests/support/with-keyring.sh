#!/usr/bin/env bash
# Runs a command against a private Secret Service: its own D-Bus session and a
# gnome-keyring-daemon whose "login" collection lives in a throw-away home folder.
#   with-keyring.sh COMMAND...                       "login" unlocked and the default keyring
#   with-keyring.sh --no-default-keyring COMMAND...  a daemon with no keyring at all
#   with-keyring.sh --no-service COMMAND...          a session bus with no Secret Service,
#                                                    running or startable
#   with-keyring.sh --stand-in COMMAND...            none running; a request for one starts a
#                                                    stand-in that only creates the file named
#                                                    by $SECRET_SERVICE_REQUESTED
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
  mode=unlocked
  case "${1:-}" in
    --no-default-keyring) mode=no-default; shift ;;
    --no-service) mode=no-service; shift ;;
    --stand-in) mode=stand-in; shift ;;
  esac
  home=$(mktemp -d)
  trap 'rm -rf "$home"' EXIT
  export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
         XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run"
  mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
  config=()
  if [ "$mode" = no-service ] || [ "$mode" = stand-in ]; then
    services=
    if [ "$mode" = stand-in ]; then
      export SECRET_SERVICE_REQUESTED="$home/secret-service-requested"
      mkdir "$home/services"
      printf '[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/usr/bin/touch %s\n' "$SECRET_SERVICE_REQUESTED" \
        > "$home/services/org.freedesktop.secrets.service"
      services="<servicedir>$home/services</servicedir>"
    fi
    # The standard session bus would start gnome-keyring on demand: this one knows no
    # services but the stand-in.
    cat > "$home/session.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=$home</listen>
  <auth>EXTERNAL</auth>
  $services
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
    config=(--config-file="$home/session.conf")
  fi
  dbus-run-session "${config[@]}" -- "$0" --inside "$mode" "$@"
  exit $?
fi
shift
mode=$1
shift

case "$mode" in
  unlocked)
    # --unlock creates the "login" collection with this password when missing; it is the default.
    eval "$(printf '%s' 'tamsel-test' | gnome-keyring-daemon --unlock --components=secrets)"
    export GNOME_KEYRING_CONTROL
    ;;
  no-default)
    # Started without a password, the daemon creates no keyring and sets no default.
    eval "$(gnome-keyring-daemon --start --components=secrets)"
    export GNOME_KEYRING_CONTROL
    ;;
esac
# The daemon leaves with the private bus when dbus-run-session ends.
exec "$@"
