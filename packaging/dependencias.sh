#!/usr/bin/env bash
# The Debian packages the build and its checks need, in one list, and what installs
# those that are missing: `make run`, `make test`, `make package` and CI all come
# through here.
#
#   dependencias.sh GROUP...       install what the groups need and is missing
#   dependencias.sh --list GROUP...  print the groups' packages, one a line
#
# Groups:
#   build    what `make run` needs to build the programs (no GoogleTest)
#   test     what `make test` needs beyond that: GoogleTest, and the tools the
#            integration tests run
#   package  what `make package` and `make package-test` need beyond the build
#            (systemd for systemd-analyze, which rates the units' sandboxing)
#   fuzz     what `make fuzz` needs beyond the build: clang and its libFuzzer
#   ci       what CI adds so that no test is skipped: promtool, for the metrics test,
#            and HAProxy, for the test of gateways behind a balancer
#   windows  what `make windows` needs: MinGW-w64's cross compiler (posix threads) and
#            GoogleTest's sources for the Windows tests
#   windows-test  what `make windows-test` adds: Wine, to run them
#
# Missing packages are installed with apt-get: directly as root, otherwise through
# sudo when it is there; otherwise nothing is installed and the script stops
# (status 1) with the one apt-get line to run.  On a system without dpkg it says so
# and lets the build find out for itself.
set -euo pipefail

declare -A grupos=(
  [build]="make cmake ninja-build g++"
  [test]="libgtest-dev libgmock-dev"
  [package]="dpkg-dev file lintian logrotate adduser systemd python3"
  [fuzz]="clang libclang-rt-14-dev"
  [ci]="prometheus haproxy"
  [windows]="make cmake ninja-build g++-mingw-w64-x86-64-posix googletest zip"
  [windows-test]="wine wine64"
)

uso() {
  echo "usage: dependencias.sh [--list] GROUP... (groups: ${!grupos[*]})" >&2
  exit 2
}

listar=no
if [ "${1:-}" = --list ]; then
  listar=yes
  shift
fi
[ $# -gt 0 ] || uso
paquetes=()
for grupo in "$@"; do
  [ -n "${grupos[$grupo]+x}" ] || uso
  for p in ${grupos[$grupo]}; do
    [[ " ${paquetes[*]} " == *" $p "* ]] || paquetes+=("$p")
  done
done

if [ "$listar" = yes ]; then
  printf '%s\n' "${paquetes[@]}"
  exit 0
fi

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "dependencias.sh: not a Debian system; the build needs: ${paquetes[*]}" >&2
  exit 0
fi

faltan=()
for p in "${paquetes[@]}"; do
  [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)" = installed ] || faltan+=("$p")
done
[ ${#faltan[@]} -gt 0 ] || exit 0

if [ "$(id -u)" -eq 0 ]; then
  como=()
elif command -v sudo >/dev/null 2>&1; then
  como=(sudo)
else
  echo "dependencias.sh: these Debian packages are missing: ${faltan[*]}" >&2
  echo "Install them (as root) and run make again:" >&2
  echo "  apt-get install ${faltan[*]}" >&2
  exit 1
fi

echo "dependencias.sh: installing ${faltan[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# A fresh machine may have no package lists yet; an old list may name versions the
# mirror no longer has.  Both are cured by an update before the install.
"${como[@]}" apt-get update -q
"${como[@]}" apt-get install -y -q --no-install-recommends "${faltan[@]}"
