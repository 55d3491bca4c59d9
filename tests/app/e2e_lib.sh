# Steps shared by the end-to-end scripts: the real application on the X display of
# xvfb-run with a fresh home folder, driven by xdotool. Waits are bounded.

# e2e_start APP: starts the application in a fresh home folder and waits for its window.
# Sets pid, db and work. Signals keep their default handling whoever runs the script.
e2e_start() {
  work=$(mktemp -d)
  export HOME=$work XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache
  # The runtime folder holds the socket through which a second start reaches the first.
  export XDG_RUNTIME_DIR=$work/run
  mkdir -m 700 "$XDG_RUNTIME_DIR"
  export QT_QPA_PLATFORM=xcb
  db=$XDG_DATA_HOME/Tamsel/journal.sqlite
  e2e_restart "$1"
}

# e2e_restart APP: starts the application again in the same home folder and waits for
# its window. Sets pid.
e2e_restart() {
  env --default-signal "$1" &
  pid=$!
  local window=
  for _ in $(seq 1 600); do
    window=$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | head -n 1 || true)
    [ -n "$window" ] && break
    kill -0 "$pid" || { echo "the application exited early"; return 1; }
    sleep 0.1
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
  [ -n "${work:-}" ] && rm -rf "$work"
  work=
}

e2e_windows() { xdotool search --onlyvisible --pid "$pid" 2>/dev/null || true; }

# The newest page's text as stored.
e2e_page() { sqlite3 -readonly "$db" "SELECT markdown FROM entries ORDER BY entry_date DESC LIMIT 1" 2>/dev/null || true; }

# e2e_wait_page TEXT: waits up to 10 s for the page's saved text.
e2e_wait_page() {
  for _ in $(seq 1 100); do
    [ "$(e2e_page)" = "$1" ] && return 0
    sleep 0.1
  done
  echo "page text '$(e2e_page)', expected '$1'"
  return 1
}

# e2e_focus_page: gets past the first-run sheet and types until a key reaches the page.
# Sets prefix to the page's saved text, which then ends in that key.
# e2e_wait_sheet: waits for the first-run sheet of a fresh journal (a second window).
# Generous bounds: a loaded machine running sanitizer builds starts slowly.
e2e_wait_sheet() {
  for _ in $(seq 1 300); do
    [ "$(e2e_windows | wc -l)" -ge 2 ] && return 0
    sleep 0.1
  done
  echo "no first-run sheet appeared"
  return 1
}

e2e_focus_page() {
  # A fresh journal first asks where the writing is kept: the first choice (this computer)
  # has the focus, so space takes it. A space that lands on the page becomes part of the prefix.
  e2e_wait_sheet || true
  for _ in $(seq 1 50); do
    [ "$(e2e_windows | wc -l)" -ge 2 ] || break
    for w in $(e2e_windows); do
      xdotool windowfocus --sync "$w" 2>/dev/null || true
      xdotool key space
    done
    sleep 0.2
  done
  local window
  window=$(e2e_windows | head -n 1)

  # Without a window manager the window becomes active only on its first key event, which
  # may itself be lost: type a single "x" until one reaches the page.
  xdotool windowfocus --sync "$window"
  prefix=
  for _ in $(seq 1 20); do
    xdotool type "x"
    for _ in $(seq 1 50); do
      prefix=$(e2e_page)
      [ -n "$prefix" ] && break
      sleep 0.1
    done
    [ -n "$prefix" ] && break
  done
  [ -n "$prefix" ] || { echo "no key reached the page"; return 1; }
}

# e2e_quit_by_keyboard: presses Ctrl+Q in the newest of the application's windows until
# it ends (a key may be lost while a window becomes active), then as e2e_wait_exit.
e2e_quit_by_keyboard() {
  for _ in $(seq 1 20); do
    xdotool windowfocus --sync "$(e2e_windows | tail -n 1)" 2>/dev/null || true
    xdotool key ctrl+q 2>/dev/null || true
    for _ in $(seq 1 50); do
      case "$(ps -o stat= -p "$pid" 2>/dev/null || true)" in Z* | '') break 2 ;; esac
      sleep 0.02
    done
  done
  e2e_wait_exit
}

# e2e_wait_exit: waits up to 30 s for the application to end (an ended child stays a
# zombie until waited for) and sets status to its exit status.
e2e_wait_exit() {
  for _ in $(seq 1 3000); do
    case "$(ps -o stat= -p "$pid" 2>/dev/null || true)" in Z* | '') break ;; esac
    sleep 0.01
  done
  case "$(ps -o stat= -p "$pid" 2>/dev/null || true)" in Z* | '') ;; *) echo "the application did not end"; return 1 ;; esac
  status=0
  wait "$pid" || status=$?
  pid=
}
