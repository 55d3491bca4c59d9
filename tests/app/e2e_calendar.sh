#!/usr/bin/env bash
# The calendar by keyboard alone on the real window: Ctrl+K opens it with the focus on
# today, Left and Return open yesterday, Tab reaches the toolbar's toggle and Return on it
# goes back to the page, where typing goes on; Escape goes back as well. The words typed
# after each way back reach the journal only if the focus came back to the editor.
set -euo pipefail

app=$1
. "$(dirname "$0")/e2e_lib.sh"
trap e2e_stop EXIT

e2e_start "$app"
e2e_focus_page

xdotool key ctrl+k Left Return Tab Return
xdotool type --delay 40 " toggled"
e2e_wait_page "$prefix toggled"

xdotool key ctrl+k Escape
xdotool type --delay 40 " escaped"
e2e_wait_page "$prefix toggled escaped"
echo "saved: $(e2e_page)"
