#!/usr/bin/env bash
# The Windows build's tests under Wine: corre.sh BUILD [JOBS [CTEST ARGS...]], e.g.
# corre.sh build-windows 2 -R Motor to run some of them.
#
# A fresh Wine prefix inside the build folder (BUILD/wine), its server started here
# and stopped at the end whatever happens, so that nothing is left running; Wine's
# debugging channels off.  ctest runs the Windows test programs through the build's
# emulator (cmake/wine.sh), in that prefix.
set -euo pipefail
build=$(cd "$1" && pwd)
trabajos=${2:-2}
shift $(( $# < 2 ? $# : 2 ))

export WINEPREFIX="$build/wine"
export WINEDEBUG=-all
# No Mono or Gecko: nothing here needs them, and their set-up would ask for a window.
export WINEDLLOVERRIDES="mscoree=;mshtml="

rm -rf "$WINEPREFIX"
termina() { exec 9>&- 2>/dev/null || true; wineserver -k 2>/dev/null || true; }
trap termina EXIT
# The server started first and kept for the whole run (a program run alone would
# start and stop one of its own each time).
mkdir -p "$WINEPREFIX"
# What the server says of itself (at its end, the objects a killed program left) goes
# to a file of the prefix, not among the tests' results.
wineserver -p 2>"$build/wineserver.log"
# One Wine program kept running for the whole run: cmd.exe reading its commands from
# a pipe this script holds open.  Wine ends its system processes (the service
# manager among them) a moment after the last program ends, and a program started
# in that moment meets a second service manager beside the first, each with a
# database of its own; a service whose starting program was the last one is ended
# with them.  Its first run makes the prefix; the file it then writes says it is up.
tubo="$WINEPREFIX/mantiene"
listo="$WINEPREFIX/listo"
mkfifo "$tubo"
wine cmd.exe <"$tubo" >"$WINEPREFIX/mantiene.log" 2>&1 &
exec 9>"$tubo"
echo "echo listo > \"Z:${listo//\//\\}\"" >&9
for _ in $(seq 1200); do
  [ -e "$listo" ] && break
  sleep 0.1
done
[ -e "$listo" ] || { echo "corre.sh: the Wine prefix did not come up" >&2; exit 1; }

ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$trabajos" "$@"
