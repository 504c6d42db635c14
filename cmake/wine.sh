#!/usr/bin/env bash
# Runs a Windows program of the build under Wine: wine.sh PREFIX PROGRAM [ARGS...].
# PREFIX is the build folder's own Wine prefix (made on first use) unless WINEPREFIX
# names another.  ctest uses this as the emulator of the cross build; `make
# windows-test` makes a fresh prefix and starts and stops its server around the run.
#
# Every program run here is a test program, which prints its first line (the test
# framework's) before anything of it can fail.  Now and then Wine fails to start a
# program at all: it ends with a failure having printed nothing.  Such a program is
# started once more, with a line on standard error that says so; a second failure,
# or any failure after a first line, is the program's own and stands.
prefijo=$1
shift
export WINEPREFIX="${WINEPREFIX:-$prefijo}"
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko: nothing here needs them, and their set-up would ask for a window.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree=;mshtml=}"
salida=$(mktemp) || exec wine "$@"
trap 'rm -f "$salida"' EXIT
wine "$@" | tee "$salida"
estado=${PIPESTATUS[0]}
if [ "$estado" -ne 0 ] && [ ! -s "$salida" ]; then
  echo "wine.sh: $1 ended with status $estado without printing anything (not started by Wine): started once more" >&2
  wine "$@"
  exit $?
fi
exit "$estado"
