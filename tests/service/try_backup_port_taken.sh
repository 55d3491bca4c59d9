#!/usr/bin/env bash
# scripts/try-backup.sh with its port taken by another test sync service, before it starts
# and while it builds: it stops with a message naming the port and starts no application.
# With the port free it starts the application once its own service listens.
# The script runs from a copy of the tree whose build is already there: the package check
# and cmake do nothing, and the "application" only notes that it was started.
# Usage: try_backup_port_taken.sh SOURCE_DIR TEST_SYNC_SERVICE
set -euo pipefail
source_dir=$1
service_bin=$2

work=$(mktemp -d)
occupier=
cleanup() {
  if [ -n "$occupier" ]; then
    kill "$occupier" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# listening_port FILE: waits up to 30 s for the service whose output goes to FILE to say
# where it listens, and prints the port.
listening_port() {
  for _ in $(seq 1 300); do
    local line
    line=$(grep -m1 '^Test sync service at ' "$1" 2>/dev/null || true)
    if [ -n "$line" ]; then
      line=${line%/}
      echo "${line##*:}"
      return 0
    fi
    sleep 0.1
  done
  echo "the occupying service did not start" >&2
  return 1
}

tree=$work/tree
mkdir -p "$tree/scripts" "$tree/build-try-backup/tests/service" "$tree/build-try-backup/Tamsel" "$work/bin"
cp "$source_dir/scripts/try-backup.sh" "$tree/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$tree/scripts/install-deps.sh"
ln -s "$service_bin" "$tree/build-try-backup/tests/service/test_sync_service"
printf '#!/bin/sh\ntouch "%s/app-started"\n' "$work" >"$tree/build-try-backup/Tamsel/tamsel"
# Building is where another try can take the port after the script looked at it.
cat >"$work/bin/cmake" <<'FAKE'
#!/usr/bin/env bash
if [ "$1" = --build ] && [ -n "${OCCUPY_WHILE_BUILDING:-}" ]; then
  "$SERVICE_BIN" "$OCCUPY_WHILE_BUILDING" >"$OCCUPIER_OUT" &
  echo $! >"$OCCUPIER_PID"
  for _ in $(seq 1 300); do
    grep -q '^Test sync service at ' "$OCCUPIER_OUT" && exit 0
    sleep 0.1
  done
  exit 1
fi
FAKE
chmod +x "$tree/build-try-backup/Tamsel/tamsel" "$work/bin/cmake"
export PATH="$work/bin:$PATH" SERVICE_BIN="$service_bin" OCCUPIER_OUT="$work/occupier.out" \
  OCCUPIER_PID="$work/occupier.pid"

failures=0
for when in free before-start while-building; do
  rm -f "$work/app-started" "$work/occupier.out" "$work/occupier.pid"
  "$service_bin" 0 >"$work/occupier.out" &
  occupier=$!
  port=$(listening_port "$work/occupier.out")
  if [ "$when" != before-start ]; then
    # A free port, taken once the script builds unless it stays free.
    kill "$occupier"
    wait "$occupier" 2>/dev/null || true
    occupier=
    [ "$when" = while-building ] && export OCCUPY_WHILE_BUILDING=$port
  fi

  status=0
  bash "$tree/scripts/try-backup.sh" "$port" >"$work/out" 2>"$work/err" </dev/null || status=$?
  if [ "$when" = while-building ]; then
    unset OCCUPY_WHILE_BUILDING
    occupier=$(cat "$work/occupier.pid" 2>/dev/null || true)
  fi

  problem=
  if [ "$when" = free ]; then
    if [ "$status" -ne 0 ] || [ ! -e "$work/app-started" ]; then
      problem="the application did not start"
    fi
  elif [ "$status" -eq 0 ]; then
    problem="the script succeeded"
  elif ! grep -qF "Port $port on 127.0.0.1 is already taken" "$work/err"; then
    problem="no message naming port $port"
  elif [ -e "$work/app-started" ]; then
    problem="the application was started"
  fi
  if [ -n "$problem" ]; then
    echo "FAIL ($when): $problem; status $status"
    echo "--- stdout"; cat "$work/out"
    echo "--- stderr"; cat "$work/err"
    failures=1
  else
    echo "PASS ($when)"
  fi
  [ -n "$occupier" ] && { kill "$occupier" 2>/dev/null || true; wait "$occupier" 2>/dev/null || true; }
  occupier=
done
exit "$failures"
