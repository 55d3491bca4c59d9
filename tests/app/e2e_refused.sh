#!/usr/bin/env bash
# A journal file that another program made, or a newer Tamsel, on the real application,
# also when its last change is still only in its write-ahead log or cut short with a hot
# rollback journal: the window says what the file is (here the same sentence on the error
# output), and the file, its -wal, -shm and -journal keep every byte, before and after
# the quit. Tamsel's own journal with its last save only in the log opens with it.
# The second argument names one case (another-program, newer, own-log); without it every
# case runs, one after the other, each in a home folder of its own.
set -euo pipefail

app=$1
. "$(dirname "$0")/e2e_lib.sh"
e2e_cases "${2:-}" another-program newer own-log
trap e2e_stop EXIT

# stopped FROM WAL|DELETE BASE PENDING: puts in the journal's place the files that a
# program left when it stopped after PENDING (committed only in the log with WAL, cut
# short with DELETE), having committed BASE on a copy of FROM (empty: a new file).
stopped() {
  local from=$1 mode=$2 base=$3 pending=$4 made
  made=$(mktemp -d "$work/made.XXXXXX")
  [ -z "$from" ] || cp "$from" "$made/journal.sqlite"
  sqlite3 "$made/journal.sqlite" "PRAGMA journal_mode = $mode;" "$base" >/dev/null
  rm -f "$db" "$db-wal" "$db-shm" "$db-journal"
  if [ "$mode" = WAL ]; then
    sqlite3 "$made/journal.sqlite" >/dev/null <<SQL
PRAGMA wal_autocheckpoint = 0;
$pending
.shell cp $made/journal.sqlite $made/journal.sqlite-wal $made/journal.sqlite-shm $(dirname "$db")/
SQL
    [ -s "$db-wal" ] || { echo "no log to leave"; return 1; }
  else
    # A small cache spills the open transaction into the file itself.
    sqlite3 "$made/journal.sqlite" >/dev/null <<SQL
PRAGMA cache_size = 10;
BEGIN;
CREATE TABLE pad (b BLOB);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) INSERT INTO pad SELECT randomblob(1000) FROM n;
$pending
.shell cp $made/journal.sqlite $made/journal.sqlite-journal $(dirname "$db")/
SQL
    [ -s "$db-journal" ] || { echo "no rollback journal to leave"; return 1; }
  fi
}

files() { (cd "$(dirname "$db")" && ls -l --time-style=+ journal.sqlite* && md5sum journal.sqlite*); }

# refused KIND SAYS: a start shows its window and says SAYS, and the files stay as found.
refused() {
  local kind=$1 says=$2 before
  before=$(files)
  e2e_restart "$app" 2>"$work/start.err"
  grep -qF "$db $says" "$work/start.err" || { echo "$kind: the start said: $(cat "$work/start.err")"; return 1; }
  [ "$(files)" = "$before" ] || { printf '%s: the files changed\n%s\n%s\n' "$kind" "$before" "$(files)"; return 1; }
  kill -TERM "$pid"
  e2e_wait_exit
  [ "$(files)" = "$before" ] || { printf '%s: the quit changed the files\n%s\n%s\n' "$kind" "$before" "$(files)"; return 1; }
  echo "$kind: refused, every byte kept"
}

notes="CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('kept');"
other="is a file that another program made"
newer="is a journal from a newer version of Tamsel"

for case in "${cases[@]}"; do
  # A journal that Tamsel made, closed.
  e2e_start "$app"
  kill -TERM "$pid"
  e2e_wait_exit
  ours=$work/ours.sqlite
  cp "$db" "$ours"

  case $case in
  another-program)
    stopped "" WAL "$notes" "INSERT INTO notes VALUES ('last');"
    refused "another program's file, last commit only in its -wal" "$other"
    stopped "" DELETE "$notes" "INSERT INTO notes VALUES ('last');"
    refused "another program's file, hot rollback journal" "$other"
    ;;
  newer)
    stopped "$ours" WAL "" "INSERT INTO vesk_migrations VALUES ('v99-future');"
    refused "a newer Tamsel's journal, its migration only in its -wal" "$newer"
    stopped "$ours" DELETE "INSERT INTO vesk_migrations VALUES ('v99-future');" "UPDATE app_state SET last_goal_seconds = 60;"
    refused "a newer Tamsel's journal, hot rollback journal" "$newer"
    ;;
  own-log)
    # Tamsel's own journal with its last change only in the log opens with that change.
    stopped "$ours" WAL "" "UPDATE app_state SET last_goal_seconds = 4321;"
    e2e_restart "$app"
    kill -TERM "$pid"
    e2e_wait_exit
    [ "$(sqlite3 -readonly "$db" "SELECT last_goal_seconds FROM app_state")" = 4321 ] ||
      { echo "our journal lost the change in its log"; exit 1; }
    echo "our journal with its last change only in the log: opened with it"
    ;;
  esac
  e2e_stop
done
