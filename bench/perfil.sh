#!/usr/bin/env bash
# Where the gateway's time goes, for docs/PERFORMANCE.md: runs one mvlbench scenario
# against mvlproxy alone and, while it runs, counts the gateway's system calls
# (strace -c) in one run and samples its CPU (perf, software clock: no hardware
# counters needed) in another.
#   bench/perfil.sh BUILD_DIR OUT_DIR [mvlbench scenario arguments...]
# e.g. bench/perfil.sh build /tmp/perfil --scenarios setup --calls 2000 --concurrency 20
#      bench/perfil.sh build /tmp/perfil --scenarios throughput --streams 1 --mib 256
#      bench/perfil.sh build /tmp/perfil --scenarios echo --streams 10 --mib 256
#      bench/perfil.sh build /tmp/perfil --scenarios held --held 500
# Each scenario starts one gateway per measurement; the first one is followed.
set -uo pipefail
build="$(cd "${1:?build directory}" && pwd)"
out="${2:?output directory}"
shift 2
mkdir -p "$out"
bench="$build/bin/mvlbench"
args=(--relays mvlproxy --rounds 1 --json "$out/perfil.json" "$@")

# The gateway mvlbench starts: its child named mvlproxy.
gateway_de() {
  local padre=$1
  for _ in $(seq 1 200); do
    local p
    p=$(ps -o pid=,comm= --ppid "$padre" 2>/dev/null | awk '$2=="mvlproxy"{print $1; exit}')
    [ -n "$p" ] && { echo "$p"; return 0; }
    sleep 0.05
  done
  return 1
}

if command -v strace >/dev/null 2>&1; then
  "$bench" "${args[@]}" >"$out/strace-run.txt" 2>&1 &
  b=$!
  if g=$(gateway_de $b); then
    strace -c -f -p "$g" -o "$out/strace.txt" &
    s=$!
    wait $b
    kill -INT $s 2>/dev/null
    wait $s 2>/dev/null
    echo "system calls of the gateway: $out/strace.txt"
  else
    wait $b
  fi
fi

if command -v perf >/dev/null 2>&1; then
  "$bench" "${args[@]}" >"$out/perf-run.txt" 2>&1 &
  b=$!
  if g=$(gateway_de $b); then
    perf record -e cpu-clock --call-graph dwarf,16384 -p "$g" -o "$out/perf.data" >/dev/null 2>&1 &
    s=$!
    wait $b
    kill -INT $s 2>/dev/null
    wait $s 2>/dev/null
    # Time per function including what it calls: the journal, the thread start, the relay.
    perf report -i "$out/perf.data" --children --sort symbol -g none --stdio 2>/dev/null | grep -v "^#" | head -120 >"$out/perf.txt"
    echo "CPU profile of the gateway: $out/perf.txt"
  else
    wait $b
  fi
fi
