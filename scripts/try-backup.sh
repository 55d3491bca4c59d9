#!/usr/bin/env bash
# Tries backup end to end on one machine: builds the application in build-try-backup/
# with its built-in sync address on loopback, starts the tests' in-memory sync service
# there (it prints the sign-in codes it "mails"), and starts the application on a
# temporary journal. The service and the journal are gone when the application ends.
# Usage: scripts/try-backup.sh [port]   (8765 by default)
# Backup keeps its keys in the Secret Service (gnome-keyring, or KWallet's). A session
# without one (a server, a container) gets a private, unlocked keyring for the try, kept
# with the temporary journal.
set -euo pipefail
cd "$(dirname "$0")/.."

port=${1:-8765}
case "$port" in '' | *[!0-9]*) echo "usage: $0 [port]" >&2; exit 2 ;; esac

bash scripts/install-deps.sh

build=build-try-backup
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAMSEL_SANITIZE=OFF \
  -DTAMSEL_BUILD_TESTS=ON -DTAMSEL_BUILD_BENCH=OFF \
  -DTAMSEL_DEFAULT_SYNC_URL="http://127.0.0.1:$port/"
cmake --build "$build" --target tamsel test_sync_service

data=$(mktemp -d)
service=
cleanup() {
  if [ -n "$service" ]; then
    kill "$service" 2>/dev/null || true
    wait "$service" 2>/dev/null || true
  fi
  rm -rf "$data"
}
trap cleanup EXIT

"$build/tests/service/test_sync_service" "$port" &
service=$!
for _ in $(seq 1 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  kill -0 "$service" 2>/dev/null || { echo "the test sync service did not start" >&2; exit 1; }
  sleep 0.1
done
kill -0 "$service" 2>/dev/null || { echo "the test sync service did not start" >&2; exit 1; }

# Whether the session bus has a Secret Service running or ready to start.
has_secret_service() {
  [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || return 1
  local method
  for method in ListNames ListActivatableNames; do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      "org.freedesktop.DBus.$method" 2>/dev/null | grep -q '"org.freedesktop.secrets"' && return 0
  done
  return 1
}

echo "Journal for this try: $data/Tamsel/journal.sqlite"
if has_secret_service; then
  XDG_DATA_HOME="$data" "$build/Tamsel/tamsel"
else
  echo "No Secret Service in this session: using a private keyring that ends with this try."
  if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
    export XDG_RUNTIME_DIR="$data/run"
    mkdir -m 700 "$XDG_RUNTIME_DIR"
  fi
  XDG_DATA_HOME="$data" dbus-run-session -- bash -c '
    eval "$(printf %s tamsel-try | gnome-keyring-daemon --unlock --components=secrets)"
    export GNOME_KEYRING_CONTROL
    "$1"' try-backup "$build/Tamsel/tamsel"
fi
