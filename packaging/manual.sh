#!/usr/bin/env bash
# The manual page of one program, made by help2man from the program's own --help
# and --version, so that the page says what the program says.
#
#   manual.sh PROGRAM SECTION "WHAT IT IS" OUTPUT.gz
set -euo pipefail

programa=${1:?usage: manual.sh PROGRAM SECTION DESCRIPTION OUTPUT.gz}
seccion=${2:?}
nombre=${3:?}
salida=${4:?}

command -v help2man >/dev/null || { echo "manual.sh: help2man is needed (apt-get install help2man)" >&2; exit 1; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# In an empty folder and bounded in time: a program that did not take --help would
# start its work there instead of answering, and must fail here, not hang.
(cd "$dir" && LC_ALL=C.UTF-8 timeout 30 help2man --no-info --section="$seccion" --name="$nombre" \
  --output="$dir/pagina" "$programa")
gzip -9n < "$dir/pagina" > "$salida"
