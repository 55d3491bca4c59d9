#!/usr/bin/env bash
# Tries backup end to end on one machine: builds the application in build-try-backup/
# with its built-in sync address on loopback, starts the tests' in-memory sync service
# there (it prints the sign-in codes it "mails"), and starts the application on a
# temporary journal. The service and the journal are gone when the application ends.
# Usage: scripts/try-backup.sh [port]   (8765 by default)
# Backup keeps its keys in the Secret Service. The try always gets a private, unlocked
# keyring on a D-Bus session of its own, kept with the temporary journal: nothing it signs
# in with or creates reaches the desktop's own keyring, and all of it ends with the try.
# Only the build folder stays.
set -euo pipefail
cd "$(dirname "$0")/.."

port=${1:-8765}
case "$port" in '' | *[!0-9]*) echo "usage: $0 [port]" >&2; exit 2 ;; esac
# The application's address and the service's own words name the port without zeros in front.
port=$((10#$port))
[ "$port" -ge 1 ] && [ "$port" -le 65535 ] || { echo "usage: $0 [port], a port from 1 to 65535" >&2; exit 2; }

# Another try (or any other program) on the port would answer in place of this try's
# service: its codes would print elsewhere and this application would sign in there.
port_answers() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
port_taken() {
  echo "Port $port on 127.0.0.1 is already taken (another try of backup?)." >&2
  echo "Stop the program listening there, or give this try another port: $0 <port>" >&2
  exit 1
}
if port_answers; then
  port_taken
fi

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

# Ready once this service itself says it listens on the port (the port may have been
# taken while building); its output still reaches the terminal, codes included.
"$build/tests/service/test_sync_service" "$port" > >(tee "$data/service.out") &
service=$!
listening="Test sync service at http://127.0.0.1:$port/"
waited=0
until grep -qxF "$listening" "$data/service.out" 2>/dev/null; do
  waited=$((waited + 1))
  if [ "$waited" -gt 300 ]; then
    echo "The test sync service did not say within 30 seconds that it listens on port $port." >&2
    exit 1
  fi
  if ! kill -0 "$service" 2>/dev/null; then
    wait "$service" 2>/dev/null || true
    service=
    if port_answers; then
      port_taken
    fi
    echo "The test sync service did not start on port $port." >&2
    exit 1
  fi
  sleep 0.1
done

echo "Journal for this try: $data/Tamsel/journal.sqlite"
echo "Backup's keys for this try: a private keyring that ends with it."
# The application keeps the session's runtime folder (a Wayland display lives there);
# the private keyring's daemon gets one of its own, so that it never meets the desktop's.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  export XDG_RUNTIME_DIR="$data/run"
  mkdir -m 700 "$XDG_RUNTIME_DIR"
fi
mkdir -m 700 "$data/keyring-run"
XDG_DATA_HOME="$data" dbus-run-session -- bash -c '
  eval "$(printf %s tamsel-try | env -u GNOME_KEYRING_CONTROL XDG_RUNTIME_DIR="$2" \
    gnome-keyring-daemon --unlock --components=secrets)"
  export GNOME_KEYRING_CONTROL
  "$1"' try-backup "$build/Tamsel/tamsel" "$data/keyring-run"
