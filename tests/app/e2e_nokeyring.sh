#!/usr/bin/env bash
# A fresh journal without backup starts without asking for the Secret Service. Run by
# tests/support/with-keyring.sh --stand-in: a request for the service on that session bus
# starts a stand-in that only creates $SECRET_SERVICE_REQUESTED.
set -euo pipefail

app=$1
. "$(dirname "$0")/e2e_lib.sh"
trap e2e_stop EXIT

e2e_start "$app"
# A key typed on the page was saved: the start, which looks for a kept recovery key as
# the window is shown, is over.
e2e_focus_page
if [ -e "$SECRET_SERVICE_REQUESTED" ]; then
  echo "the start asked the session bus for the Secret Service"
  exit 1
fi
echo "no Secret Service was asked for"
