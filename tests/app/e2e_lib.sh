# Steps shared by the end-to-end scripts: the real application on a virtual X display
# with a fresh home folder, driven by xdotool. Waits are bounded.

# e2e_nap SECONDS: waits without starting a process (a read with a time limit on a pipe
# no one writes to). Waits poll many times a second, and on a loaded machine each process
# started costs more than the wait it makes.
exec {e2e_nap_fd}<> <(:)
e2e_nap() { read -r -t "$1" -u "$e2e_nap_fd" _ || true; }

# e2e_cases NAMED CASE...: sets cases to the cases a run covers: the one case NAMED (a
# script's second argument, which CTest gives each case run as a test of its own), or every
# CASE when NAMED is empty.
e2e_cases() {
  local named=$1
  shift
  cases=("$@")
  [ -n "$named" ] || return 0
  printf '%s\n' "$@" | grep -qxF -- "$named" || { echo "no case '$named' (cases: $*)"; exit 2; }
  cases=("$named")
}

# e2e_start APP: starts the application in a fresh home folder and waits for its window.
# Sets pid, db and work. Signals keep their default handling whoever runs the script.
e2e_start() {
  e2e_home
  e2e_restart "$1"
}

# e2e_home: makes a fresh home folder and points the application's folders there. Sets
# work and db.
e2e_home() {
  work=$(mktemp -d)
  export HOME=$work XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache
  # The runtime folder holds the socket through which a second start reaches the first.
  export XDG_RUNTIME_DIR=$work/run
  mkdir -m 700 "$XDG_RUNTIME_DIR"
  export QT_QPA_PLATFORM=xcb
  db=$XDG_DATA_HOME/Tamsel/journal.sqlite
}

# e2e_restart APP: starts the application again in the same home folder and waits for
# its main window. Sets pid and window (the main window's id).
e2e_restart() {
  env --default-signal "$1" &
  pid=$!
  window=
  for _ in $(seq 1 240); do
    window=$(e2e_main_window)
    [ -n "$window" ] && break
    kill -0 "$pid" || { echo "the application exited early"; return 1; }
    e2e_nap 0.25
  done
  [ -n "$window" ] || { echo "no window appeared"; return 1; }
  [ -f "$db" ] || { echo "no journal at $db"; return 1; }
}

# e2e_stop: ends the application if it still runs and removes the home folder.
e2e_stop() {
  if [ -n "${pid:-}" ] && kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  pid=
  [ -z "${small_disk:-}" ] || umount "$small_disk"
  small_disk=
  [ -n "${work:-}" ] && rm -rf "$work"
  work=
}

e2e_windows() { xdotool search --onlyvisible --pid "$pid" 2>/dev/null || true; }

# e2e_wait_alert: waits up to 30 s for the window of a start that found the journal
# taken ($pid, a process that shows only its alert) and sets alert to it.
e2e_wait_alert() {
  alert=
  for _ in $(seq 1 120); do
    alert=$(e2e_windows | head -n 1)
    [ -n "$alert" ] && return 0
    e2e_nap 0.25
  done
  echo "no alert appeared"
  return 1
}

# e2e_state PID: sets state to the process's state letter (Z: ended, not yet waited for;
# T: stopped), empty once it is gone. Read without starting a process: waits ask for it
# many times a second, and on a loaded machine each process started costs.
e2e_state() {
  local stat
  state=
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 0
  stat=${stat##*) }
  state=${stat:0:1}
}

# e2e_ended PID: whether PID has ended (gone, or a zombie not yet waited for).
e2e_ended() {
  e2e_state "$1"
  case $state in Z | X | '') return 0 ;; esac
  return 1
}

# e2e_stop_process PID: stops PID and waits until it is stopped.
e2e_stop_process() {
  kill -STOP "$1"
  for _ in $(seq 1 500); do
    e2e_state "$1"
    [ "$state" != T ] || return 0
    e2e_nap 0.01
  done
  echo "process $1 did not stop"
  return 1
}

# Bytes waiting in the application's sockets: X events queue there while it is stopped.
e2e_queued_bytes() {
  ss -xHnp 2>/dev/null | awk -v p="pid=$pid," 'index($0, p) { sum += $3 } END { print sum + 0 }'
}

# e2e_stop_and_type TEXT: stops the application, types TEXT and waits until its key events
# (a press and a release, 32 bytes each) wait in the application's connection; for a
# long TEXT, until a part does (the server holds what the socket cannot).
e2e_stop_and_type() {
  local want=$((${#1} * 64)) got=0
  [ "$want" -gt 4096 ] && want=4096
  e2e_stop_process "$pid" || return 1
  xdotool type --delay 0 "$1"
  for _ in $(seq 1 300); do
    got=$(e2e_queued_bytes)
    [ "$got" -ge "$want" ] && return 0
    e2e_nap 0.1
  done
  echo "only $got of $want bytes of keys reached the application"
  return 1
}

# e2e_main_window: the application's main window, the one visible window that stands for
# no other: a sheet (which may map first) and an alert are transient for another window.
e2e_main_window() {
  local w
  for w in $(e2e_windows); do
    case "$(xprop -id "$w" WM_TRANSIENT_FOR 2>/dev/null || true)" in
      *"not found"*) echo "$w"; return 0 ;;
    esac
  done
}

# The newest page's text as stored.
e2e_page() { sqlite3 -readonly "$db" "SELECT markdown FROM entries ORDER BY entry_date DESC LIMIT 1" 2>/dev/null || true; }

# e2e_wait_page TEXT: waits up to 10 s for the page's saved text.
e2e_wait_page() {
  for _ in $(seq 1 50); do
    [ "$(e2e_page)" = "$1" ] && return 0
    e2e_nap 0.2
  done
  echo "page text '$(e2e_page)', expected '$1'"
  return 1
}

# e2e_other_window: the first of the application's windows that is not the main one.
e2e_other_window() { e2e_windows | grep -vx "$window" | head -n 1 || true; }

# e2e_wait_sheet: waits for the first-run sheet of a fresh journal (the window beside the
# main one) and sets sheet to its id.
# Generous bounds: a loaded machine running sanitizer builds starts slowly.
e2e_wait_sheet() {
  sheet=
  for _ in $(seq 1 120); do
    sheet=$(e2e_other_window)
    [ -n "$sheet" ] && return 0
    e2e_nap 0.25
  done
  echo "no first-run sheet appeared"
  return 1
}

# e2e_focus_page: gets past the first-run sheet and types until a key reaches the page.
# Sets prefix to the page's saved text, which then ends in that key.
e2e_focus_page() {
  # A fresh journal first asks where the writing is kept: the first choice (this computer)
  # has the focus, so space takes it. A space that lands on the page becomes part of the prefix.
  e2e_wait_sheet
  for _ in $(seq 1 50); do
    e2e_windows | grep -qx "$sheet" || break
    for w in $(e2e_windows); do
      xdotool windowfocus --sync "$w" 2>/dev/null || true
      xdotool key space
    done
    e2e_nap 0.2
  done
  ! e2e_windows | grep -qx "$sheet" || { echo "the first-run sheet stayed open"; return 1; }
  e2e_reach_page
}

# e2e_reach_page: types until a key reaches the page of a journal past its first run. Sets
# prefix to the page's saved text, which then ends in that key.
e2e_reach_page() {
  local before
  before=$(e2e_page)
  # Without a window manager the window becomes active only on its first key event, which
  # may itself be lost: type a letter until one reaches the page. Each try has its own
  # letter, so a saved text ending in it holds every key sent before it (late spaces of the
  # sheet, an earlier try's letter): a text merely not empty may be one key short.
  xdotool windowfocus --sync "$window"
  local letters=xyzwvutsrqponmlkjihg letter
  prefix=
  for i in $(seq 0 19); do
    letter=${letters:$i:1}
    # A page opened again may have its cursor anywhere.
    xdotool key ctrl+End
    xdotool type "$letter"
    for _ in $(seq 1 25); do
      prefix=$(e2e_page)
      [ "$prefix" != "$before" ] && [ "${prefix: -1}" = "$letter" ] && return 0
      e2e_nap 0.2
    done
  done
  echo "no key reached the page (saved text '$prefix')"
  return 1
}

# e2e_input_time: the X server time of the last key press that the application has read,
# which it records on its main window.
e2e_input_time() { xprop -id "$window" _NET_WM_USER_TIME 2>/dev/null | sed -n 's/.* = \([0-9]*\)$/\1/p'; }

# e2e_type_read KEY: types the single KEY and waits up to 10 s until the application has
# read it, before any save of the page. A fixed pause can end before a loaded machine
# delivers the key.
e2e_type_read() {
  local before now
  before=$(e2e_input_time)
  xdotool type "$1"
  for _ in $(seq 1 200); do
    now=$(e2e_input_time)
    [ "${now:-0}" -gt "${before:-0}" ] && return 0
    e2e_nap 0.05
  done
  echo "the application read no key '$1'"
  return 1
}

# e2e_quit_by_keyboard [WINDOW]: presses Ctrl+Q in WINDOW (the main one if none is
# named) until the application ends (a key may be lost while a window becomes active),
# then as e2e_wait_exit.
e2e_quit_by_keyboard() {
  local target=${1:-$window}
  for _ in $(seq 1 20); do
    xdotool windowfocus --sync "$target" 2>/dev/null || true
    xdotool key ctrl+q 2>/dev/null || true
    for _ in $(seq 1 20); do
      ! e2e_ended "$pid" || break 2
      e2e_nap 0.05
    done
  done
  e2e_wait_exit
}

# e2e_wait_exit: waits up to 30 s for the application to end (an ended child stays a
# zombie until waited for) and sets status to its exit status.
e2e_wait_exit() {
  for _ in $(seq 1 600); do
    ! e2e_ended "$pid" || break
    e2e_nap 0.05
  done
  e2e_ended "$pid" || { echo "the application did not end"; return 1; }
  status=0
  wait "$pid" || status=$?
  pid=
}

# e2e_own_mounts SCRIPT ARGS...: runs the script again in a mount namespace of its own
# (as root, or as this user's own root in a user namespace), so that the small disks it
# mounts are seen by it alone and vanish with it. Exits 77 (skipped) where neither can
# be made.
e2e_own_mounts() {
  [ -z "${E2E_OWN_MOUNTS:-}" ] || return 0
  export E2E_OWN_MOUNTS=1
  if [ "$(id -u)" = 0 ] && unshare --mount true 2>/dev/null; then
    exec unshare --mount --propagation private bash "$@"
  fi
  if unshare --map-root-user --mount true 2>/dev/null; then
    exec unshare --map-root-user --mount --propagation private bash "$@"
  fi
  echo "no mount namespace can be made here: skipped"
  exit 77
}

# e2e_small_disk SIZE [OPTIONS]: mounts a disk of SIZE (a tmpfs, with its mount OPTIONS)
# as the journal's folder, until e2e_stop. Exits 77 (skipped) where none can be mounted.
e2e_small_disk() {
  mkdir -p "$(dirname "$db")"
  mount -t tmpfs -o "size=$1,mode=0700${2:+,$2}" tmpfs "$(dirname "$db")" ||
    { echo "no small disk can be mounted here: skipped"; exit 77; }
  small_disk=$(dirname "$db")
}

# e2e_refused_start SENTENCE [SAID]: a start of $app shows its window and says SENTENCE
# (the window's sentence, the same on the error output, kept in the file SAID,
# $work/start.err unless given); then it is ended.
e2e_refused_start() {
  local said=${2:-$work/start.err}
  e2e_restart "$app" 2>"$said"
  grep -qF "$1" "$said" || { echo "the start said: $(cat "$said")"; return 1; }
  kill -TERM "$pid"
  e2e_wait_exit
}

# e2e_crash_after WORDS: types WORDS on the page, waits until they are saved, kills the
# application and checks that it left its write-ahead log.
e2e_crash_after() {
  xdotool type --delay 40 "$1"
  e2e_wait_page "$prefix$1"
  kill -KILL "$pid"
  e2e_wait_exit
  [ -s "$db-wal" ] || { echo "the crash left no write-ahead log"; return 1; }
}

# e2e_hold PATH: flock holds PATH for a program it runs (a long sleep) until that is ended.
# Sets program (flock's process) and sleeper (the program, which keeps flock's descriptor
# and with it the lock, if flock alone is ended).
e2e_hold() {
  flock -x "$1" sleep 600 &
  program=$!
  for _ in $(seq 1 300); do
    flock -n "$1" true || break
    sleep 0.1
  done
  ! flock -n "$1" true || { echo "flock took no lock"; return 1; }
  sleeper=$(pgrep -P "$program")
}

# e2e_held_start APP: a start of APP while e2e_hold holds the journal's folder shows a
# window and says on the error output something that never sends the person to a Tamsel
# window nor advises removing anything; nothing in the folder changes; then it is ended.
# Sets said. The caller ends the holder ($program and $sleeper) if this fails.
e2e_held_start() {
  local folder before
  folder=$(dirname "$db")
  before=$(ls -l --time-style=+ "$folder"; md5sum "$db")
  # Its window, whatever it shows, comes after what it says on the error output.
  env --default-signal "$1" 2>"$work/held.err" &
  pid=$!
  e2e_wait_alert || { echo "the start showed no window: $(cat "$work/held.err")"; return 1; }
  said=$(cat "$work/held.err")
  if grep -qiE "already open|Tamsel window|remove" <<<"$said"; then echo "misleading: $said"; return 1; fi
  [ "$(ls -l --time-style=+ "$folder"; md5sum "$db")" = "$before" ] || { echo "the folder changed"; return 1; }
  kill -TERM "$pid"
  e2e_wait_exit
}

# e2e_release: ends the program that e2e_hold runs, and with it the lock.
e2e_release() {
  kill "$sleeper"
  wait "$program" 2>/dev/null || true
}

# e2e_as_user USER APP: makes the folder tools (the caller removes it) with person, a
# program that starts APP as USER. Root only.
e2e_as_user() {
  tools=$(mktemp -d)
  chmod 755 "$tools"
  person=$tools/person
  printf '#!/bin/sh\nexec setpriv --reuid=%s --regid=%s --clear-groups -- "%s"\n' "$1" "$1" "$2" >"$person"
  chmod 755 "$person"
}

# e2e_fill_disk LEAVE: fills the journal's disk with a file until LEAVE bytes are free.
e2e_fill_disk() {
  local folder free
  folder=$(dirname "$db")
  free=$(($(stat -f -c '%a * %S' "$folder")))
  [ "$free" -le "$1" ] || fallocate -l $((free - $1)) "$folder/filler" ||
    dd if=/dev/zero of="$folder/filler" bs=4096 status=none 2>/dev/null || true
}
