#!/usr/bin/env bash
# Installs what is missing, builds the application (Release) and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=build-app
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAMSEL_SANITIZE=OFF \
  -DTAMSEL_BUILD_TESTS=OFF -DTAMSEL_BUILD_BENCH=OFF
cmake --build "$build" -j "$(nproc)" --target tamsel
exec "$build/Tamsel/tamsel" "$@"
