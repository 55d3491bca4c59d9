#!/usr/bin/env bash
# Who holds the journal, told as it is, on the real application.
#  - Another program holds the journal's folder (flock, as a backup tool or a script
#    would), with no Tamsel running: the window names that program and its process and
#    says to wait for it or quit it; never that Tamsel is already open, never to remove a
#    file. The journal stays unchanged, and once the program ends the next start opens it.
#  - A running Tamsel's lock file names a socket that is not its own (a relative path; a
#    socket of another program that answers as Tamsel would): a start that cannot reach
#    the Tamsel otherwise sends that socket nothing and says the journal is open in another
#    Tamsel window, never that it does not answer.
# The second argument names one case (program, relative-socket, strange-socket); without it
# every case runs, one after the other, each in a home folder of its own.
set -euo pipefail

app=$1
. "$(dirname "$0")/e2e_lib.sh"
e2e_cases "${2:-}" program relative-socket strange-socket
trap 'for p in ${others:-}; do kill -KILL "$p" 2>/dev/null || true; done; e2e_stop' EXIT
others=

# told_open_elsewhere WHAT: a start from the other runtime folder shows an alert that the
# journal is open in another Tamsel window, and is closed; the first still runs.
told_open_elsewhere() {
  env --default-signal XDG_RUNTIME_DIR="$work/run2" "$app" 2>"$work/$1.err" &
  pid=$!
  others="$first $pid"
  e2e_wait_alert || { echo "$1: $(cat "$work/$1.err")"; exit 1; }
  grep -q "Your journal is open in another Tamsel window" "$work/$1.err" || { echo "$1: $(cat "$work/$1.err")"; exit 1; }
  if grep -qiE "does not answer|end it" "$work/$1.err"; then echo "$1, advised to end it: $(cat "$work/$1.err")"; exit 1; fi
  kill -TERM "$pid"
  e2e_wait_exit
  pid=$first
  others=$first
  kill -0 "$first" || { echo "$1: the first ended"; exit 1; }
}

# first_kept_working: the first Tamsel still takes keys and saves them, and quits normally.
first_kept_working() {
  xdotool windowfocus --sync "$window"
  xdotool key ctrl+End
  xdotool type --delay 40 " kept"
  e2e_wait_page "${prefix}seed kept"
  e2e_quit_by_keyboard
  others=
  [ "$status" -eq 0 ] || { echo "the first ended with status $status"; exit 1; }
  echo "the first kept working: '$(e2e_page)'"
}

for case in "${cases[@]}"; do
  # A journal with a page.
  e2e_start "$app"
  e2e_focus_page
  xdotool type --delay 40 "seed"
  e2e_wait_page "${prefix}seed"
  folder=$(dirname "$db")

  case $case in
  program)
    e2e_quit_by_keyboard
    # flock holds the folder for the program it runs, as long as that runs.
    e2e_hold "$folder"
    others="$program $sleeper"
    e2e_held_start "$app"
    grep -qF "flock (process $program)" <<<"$said" || { echo "the start said: $said"; exit 1; }
    grep -qF "Wait until flock is done, or quit it" <<<"$said" || { echo "no advice: $said"; exit 1; }
    echo "a program holding the folder was named: $said"

    e2e_release
    others=
    e2e_restart "$app"
    [ "$(e2e_page)" = "${prefix}seed" ] || { echo "after the program ended: '$(e2e_page)'"; exit 1; }
    echo "once the program ended the journal opened"
    e2e_quit_by_keyboard
    ;;
  relative-socket)
    # The first Tamsel runs ($first). A start from another runtime folder finds it only
    # where its lock file says.
    first=$pid
    others=$first
    mkdir -m 700 "$work/run2"
    # A relative path: the socket of that name in the temporary folder is not the first's.
    printf 'listening tamsel-elsewhere\n' >"$db.lock"
    told_open_elsewhere "a relative path"
    echo "a relative socket path: said the journal is open in another window"
    first_kept_working
    ;;
  strange-socket)
    first=$pid
    others=$first
    mkdir -m 700 "$work/run2"
    # Another program's socket, which answers as Tamsel would and keeps what it is sent.
    strange=$work/strange.sock
    perl -MIO::Socket::UNIX -e '
      $SIG{PIPE} = "IGNORE";
      my $server = IO::Socket::UNIX->new(Type => SOCK_STREAM(), Local => $ARGV[0], Listen => 5) or die "$!";
      open(my $log, ">>", $ARGV[1]) or die "$!";
      $log->autoflush(1);
      while (my $peer = $server->accept) {
        print $log "connected\n";
        $peer->print("raised\n");
        my $got = "";
        while (sysread($peer, my $buffer, 64)) { $got .= $buffer; }
        print $log "sent: $got\n" if length $got;
        close $peer;
      }' "$strange" "$work/strange.log" &
    others="$first $!"
    strangePid=$!
    for _ in $(seq 1 300); do
      [ -S "$strange" ] && break
      sleep 0.1
    done
    [ -S "$strange" ] || { echo "no strange socket"; exit 1; }
    printf 'listening %s\n' "$strange" >"$db.lock"
    told_open_elsewhere "another program's socket"
    others="$first $strangePid"
    grep -q connected "$work/strange.log" || { echo "the start did not try the named socket"; exit 1; }
    if grep -q "sent:" "$work/strange.log"; then echo "the strange socket was sent: $(cat "$work/strange.log")"; exit 1; fi
    kill "$strangePid"
    others=$first
    echo "another program's socket was sent nothing: said the journal is open in another window"
    first_kept_working
    ;;
  esac
  e2e_stop
done
