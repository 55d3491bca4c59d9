#!/usr/bin/env bash
# A journal that a crash left with its write-ahead log (the application killed after a
# save) opens on the next start with every saved word, and no copy of it is made: the
# temporary folder cannot be used (a file stands there), and the disk that holds the
# journal has far less room left than the journal's size. Copies of a journal that an
# ended start left behind (beside the journal, or in the temporary folder where earlier
# versions made them) are removed by the next start.
# The second argument names one case (crash, left-copies); without it every case runs, one
# after the other, each on a disk of its own.
set -euo pipefail

app=$1
. "$(dirname "$0")/e2e_lib.sh"
e2e_own_mounts "$0" "$@"
e2e_cases "${2:-}" crash left-copies
trap e2e_stop EXIT

for case in "${cases[@]}"; do
  e2e_home
  folder=$(dirname "$db")
  e2e_small_disk 48m
  e2e_restart "$app"
  e2e_focus_page
  kill -TERM "$pid"
  e2e_wait_exit

  case $case in
  crash)
    # Eight years of past days make the journal most of the disk.
    sqlite3 "$db" >/dev/null <<'SQL'
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)
INSERT INTO entries (id, entry_date, timezone_id, markdown, goal_seconds, word_count, archived_at,
                     local_revision, updated_at, created_at)
SELECT printf('%08x-0000-4000-8000-%012x', i, i), date('2000-01-01', '+' || i || ' days'), 'UTC',
       printf('%.8000c', 'w'), 900, 1, '2024-01-01 00:00:00.000', 1, '2023-01-01 00:00:00.000',
       '2023-01-01 00:00:00.000'
FROM n;
SQL

    e2e_restart "$app"
    e2e_reach_page
    words=" and then the power went"
    e2e_crash_after "$words"

    size=$(stat -c %s "$db")
    e2e_fill_disk $((2 * 1024 * 1024))
    free=$(($(stat -f -c '%a * %S' "$folder")))
    [ "$free" -lt "$size" ] || { echo "the disk has room for a copy: $free bytes free, journal $size"; exit 1; }
    : >"$work/not-a-folder"

    TMPDIR=$work/not-a-folder e2e_restart "$app" 2>"$work/start.err"
    e2e_wait_page "$prefix$words"
    ! grep -F "$db" "$work/start.err" || { echo "the start said: $(cat "$work/start.err")"; exit 1; }
    echo "after the crash: opened with '$(e2e_page)', $free bytes free for a journal of $size"
    kill -TERM "$pid"
    e2e_wait_exit
    ;;
  left-copies)
    # What a start ended while it judged a copy leaves: a folder with part of the journal,
    # beside it, or in the temporary folder (an earlier version's, from long ago).
    tmp=$work/tmp
    mkdir -p "$tmp"
    left=("$folder/.journal.sqlite-judged-k1LLed" "$tmp/.journal.sqlite-judged-0ldVer")
    for copy in "${left[@]}"; do
      mkdir -m 700 "$copy"
      head -c 1000000 "$db" >"$copy/journal.sqlite"
    done
    touch -d '2 hours ago' "${left[1]}/journal.sqlite" "${left[1]}"
    TMPDIR=$tmp e2e_restart "$app"
    for copy in "${left[@]}"; do
      [ ! -e "$copy" ] || { echo "the start left $copy"; exit 1; }
    done
    echo "copies left by ended starts: removed"
    ;;
  esac
  e2e_stop
done
