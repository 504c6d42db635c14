#!/usr/bin/env bash
# Runs every fuzz target for a bounded time, starting from its seed corpus.
#   fuzz/corre.sh BUILD_DIR SECONDS_PER_TARGET
# (The targets change their working directory at start, so every path given to them
# is absolute.)  New inputs go to BUILD_DIR/fuzz-corpus/<target> (the seeds in fuzz/corpus stay as
# they are); a crash leaves its input in BUILD_DIR/fuzz-crashes/<target>/ and makes
# the script fail after all targets have run.
set -uo pipefail
build="$(cd "${1:?build directory}" && pwd)"
segundos="${2:-30}"
aqui="$(cd "$(dirname "$0")" && pwd)"
bin="$build/bin"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

fallos=()
total=0
for semillas in "$aqui"/corpus/*/; do
  t="$(basename "$semillas")"
  total=$((total + 1))
  prog="$bin/fuzz_$t"
  if [ ! -x "$prog" ]; then
    echo "fuzz: $t not built" >&2
    fallos+=("$t (not built)")
    continue
  fi
  trabajo="$build/fuzz-corpus/$t"
  fallo="$build/fuzz-crashes/$t"
  mkdir -p "$trabajo" "$fallo"
  echo "== fuzz_$t: ${segundos}s =="
  if ! "$prog" -max_total_time="$segundos" -timeout=20 -rss_limit_mb=2048 -max_len=8192 \
       -print_final_stats=1 -artifact_prefix="$fallo/" "$trabajo" "$semillas" \
       >"$build/fuzz-$t.log" 2>&1; then
    fallos+=("$t")
    tail -n 40 "$build/fuzz-$t.log"
  else
    grep -E "^stat::number_of_executed_units|^stat::new_units_added" "$build/fuzz-$t.log" | tr '\n' ' '
    echo
  fi
done
echo "fuzz: $((total - ${#fallos[@]})) passed, ${#fallos[@]} failed"
if [ ${#fallos[@]} -gt 0 ]; then
  echo "fuzz: failures in: ${fallos[*]} (inputs in $build/fuzz-crashes/)" >&2
  exit 1
fi
