#!/usr/bin/env bash
# Installs what is missing, builds the tests with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs the fuzz targets briefly, and runs the tests with
# CTest (last, so that its summary closes the output).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=${TAMSEL_TEST_BUILD_DIR:-build-tests}
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAMSEL_SANITIZE=ON
cmake --build "$build" -j "$jobs"

# The fuzz targets: their own clang build, each run briefly from its seed corpus. A
# failure there fails the run, after the tests have run too.
fuzz_status=0
bash scripts/fuzz.sh || fuzz_status=$?

cd "$build"
ctest --output-on-failure -j "$jobs" "$@"
exit "$fuzz_status"
