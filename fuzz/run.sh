#!/usr/bin/env bash
# Runs one fuzz target for a bounded time from a scratch copy of its seed corpus, so the
# repository is never written. Usage: run.sh FUZZER SEEDS WORK SECONDS [libFuzzer options]
set -euo pipefail
fuzzer=$1 seeds=$2 work=$3 seconds=$4
shift 4
rm -rf "$work"
mkdir -p "$work/corpus"
cp -R "$seeds"/. "$work/corpus/"
# -timeout: an input that takes longer than this many seconds counts as a failure.
exec "$fuzzer" "$work/corpus" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 \
  -artifact_prefix="$work/" -print_final_stats=1 "$@"
