#!/usr/bin/env bash
# Another program that only reads the journal keeps no start out, on the real application
# beside a real sqlite3 shell left open (its empty -wal and its -shm beside the journal):
#  - the shell idle after one query: the page opens, what is typed is saved, and the shell
#    reads it;
#  - the shell inside a read transaction: the page opens and saves, the shell goes on
#    reading what it read, and the saved text once its transaction ends;
#  - the shell in the middle of a write: the window says that another program is using
#    the journal;
#  - another program's file with its shell attached: the window says so, and the file,
#    its -wal and its -shm keep every byte.
set -euo pipefail

app=$1
. "$(dirname "$0")/e2e_lib.sh"
trap 'shell_end; e2e_stop' EXIT

# shell_start FILE: an sqlite3 shell on FILE, kept open on a pipe.
shell_start() {
  coproc SHELL_ON { exec sqlite3 -batch "$1" 2>&1; }
  shell_pid=$SHELL_ON_PID
}
# shell_ask SQL: what the shell prints for SQL.
shell_ask() {
  local line
  printf '%s\nSELECT '"'"'-- answered'"'"';\n' "$1" >&"${SHELL_ON[1]}"
  while IFS= read -r -t 60 line <&"${SHELL_ON[0]}"; do
    [ "$line" = "-- answered" ] && return 0
    printf '%s\n' "$line"
  done
  echo "the shell did not answer"
  return 1
}
shell_end() {
  [ -n "${shell_pid:-}" ] || return 0
  kill "$shell_pid" 2>/dev/null || true
  wait "$shell_pid" 2>/dev/null || true
  shell_pid=
}
newest="SELECT markdown FROM entries ORDER BY entry_date DESC LIMIT 1;"

# start_beside_shell WHAT: a start beside the shell opens the page at once, unrefused.
start_beside_shell() {
  e2e_restart "$app" 2>"$work/start.err"
  ! grep -F "$db" "$work/start.err" || { echo "$1: the start said: $(cat "$work/start.err")"; exit 1; }
  e2e_reach_page
}

e2e_start "$app"
e2e_focus_page
e2e_quit_by_keyboard
[ ! -e "$db-wal" ] || { echo "the quit left a -wal"; exit 1; }

shell_start "$db"
[ "$(shell_ask "$newest")" = "$prefix" ] || { echo "the shell read something else"; exit 1; }
[ -e "$db-wal" ] && [ -e "$db-shm" ] || { echo "the shell left no -wal and -shm"; exit 1; }
start_beside_shell "a shell idle after one query"
[ "$(shell_ask "$newest")" = "$prefix" ] || { echo "the shell did not read the saved page"; exit 1; }
echo "beside a shell idle after one query: the page opened and the shell read '$prefix'"
e2e_quit_by_keyboard

read=$prefix
[ "$(shell_ask "BEGIN; $newest")" = "$read" ] || { echo "the shell's transaction read something else"; exit 1; }
start_beside_shell "a shell inside a read transaction"
[ "$(shell_ask "$newest")" = "$read" ] || { echo "the shell's transaction no longer reads what it read"; exit 1; }
[ "$(shell_ask "COMMIT; $newest")" = "$prefix" ] || { echo "after its transaction the shell read another text"; exit 1; }
echo "beside a shell inside a read transaction: the page opened, the shell read '$read', then '$prefix'"
e2e_quit_by_keyboard

shell_ask "BEGIN IMMEDIATE; UPDATE app_state SET last_goal_seconds = last_goal_seconds;" >/dev/null
e2e_refused_start "Another program is using your journal, $db. Close it, then start Tamsel again."
shell_ask "ROLLBACK;" >/dev/null
echo "beside a writing shell: $(head -n 1 "$work/start.err")"

# Another program's file in the journal's place, with its shell open after a write.
shell_end
mv "$db" "$work/journal.kept"
rm -f "$db-wal" "$db-shm"
sqlite3 "$db" "PRAGMA journal_mode = WAL; CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('kept');" >/dev/null
shell_start "$db"
shell_ask "INSERT INTO notes VALUES ('last');" >/dev/null
[ -s "$db-wal" ] && [ -e "$db-shm" ] || { echo "the other program's shell left no -wal and -shm"; exit 1; }
before=$(md5sum "$db" "$db-wal" "$db-shm")
e2e_refused_start "$db is a file that another program made, not a Tamsel journal"
[ "$(md5sum "$db" "$db-wal" "$db-shm")" = "$before" ] || { echo "another program's files changed"; exit 1; }
[ "$(shell_ask "SELECT count(*) FROM notes;")" = 2 ] || { echo "its shell no longer reads"; exit 1; }
echo "another program's file beside its shell: refused, every byte kept"
