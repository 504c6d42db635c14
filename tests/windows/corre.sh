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
termina() { wineserver -k 2>/dev/null || true; }
trap termina EXIT
# The server started first and kept for the whole run (a program run alone would
# start and stop one of its own each time), then the prefix made once.
mkdir -p "$WINEPREFIX"
wineserver -p
wineboot -i >/dev/null 2>&1

ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$trabajos" "$@"
