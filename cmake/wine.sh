#!/bin/sh
# Runs a Windows program of the build under Wine: wine.sh PREFIX PROGRAM [ARGS...].
# PREFIX is the build folder's own Wine prefix (made on first use) unless WINEPREFIX
# names another.  ctest uses this as the emulator of the cross build; `make
# windows-test` makes a fresh prefix and starts and stops its server around the run.
prefijo=$1
shift
export WINEPREFIX="${WINEPREFIX:-$prefijo}"
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko: nothing here needs them, and their set-up would ask for a window.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree=;mshtml=}"
exec wine "$@"
