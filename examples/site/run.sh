#!/usr/bin/env bash
# The demo site: this folder is the gateway's working directory.  A simulated host
# listens on 127.0.0.1:7001 and the gateway runs on 127.0.0.1:7777 with the level
# log (level 2) on standard error.  A call, from another terminal:
#
#   echo hello | build/bin/mvlcall 127.0.0.1:7777 A1234567B B7123456X APPLI1
#
# Ctrl-C (or a SIGTERM to this script) stops the gateway, and every program this
# script started goes with it.
#
# Usage: run.sh <folder of the built programs>
set -euo pipefail

bindir=${1:?usage: run.sh <folder of the built programs>}
cd "$(dirname "$0")"

hijos=()
limpia() {
  local pid
  for pid in "${hijos[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${hijos[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
}
trap limpia EXIT

# Programs the gateway talks to are started here, in the background, and added to
# `hijos`, before the gateway.

# The site's host (the first one of the route): takes each call the gateway routes
# to it, prints its record and release records, and echoes every byte back.
"$bindir/mvlhost" --bind 127.0.0.1 --port 7001 --echo &
hijos+=("$!")

echo "mvlproxy on 127.0.0.1:7777 (journal in $(pwd)/log.txt); Ctrl-C to stop" >&2
MVL_DBGL=2 "$bindir/mvlproxy" &
proxy=$!
hijos+=("$proxy")
# A background program does not see the terminal's Ctrl-C by itself: pass the stop
# on.  The gateway ends with the number of the signal that stopped it.
trap 'kill -INT "$proxy" 2>/dev/null || true' INT
trap 'kill -TERM "$proxy" 2>/dev/null || true' TERM
estado=0
while kill -0 "$proxy" 2>/dev/null; do
  wait "$proxy" && estado=0 || estado=$?
done
exit "$estado"
