#!/usr/bin/env bash
# qtest-part.sh K N TEST [ARGS...]: runs part K of N of the Qt Test program TEST: of its
# test functions' rows, as TEST lists them (a function without rows counts as one), every
# N-th from the K-th. CTest runs the parts of a long program side by side.
set -euo pipefail

k=$1 n=$2 test=$3
shift 3
listing=$("$test" -datatags)
parts=()
index=0
while read -r _ function tag; do
  [ $((index % n + 1)) -ne "$k" ] || parts+=("$function${tag:+:$tag}")
  index=$((index + 1))
done <<<"$listing"
# Without names the program would run every function.
[ ${#parts[@]} -gt 0 ] || { echo "part $k of $n of $test has no rows"; exit 1; }
exec "$test" "$@" "${parts[@]}"
