#!/usr/bin/env bash
# Installs from Debian the relays mvlbench compares the gateway with, when they are
# missing: HAProxy, socat, nginx with its stream module.  Their packages would start
# the services on every address at once; a policy that forbids service starts is put
# in place for the installation (unless the machine already has one), so nothing but
# the benchmark's own loopback instances ever runs.  Without root or apt-get it only
# says what is missing: mvlbench skips a relay that is not installed.
set -uo pipefail
faltan=()
command -v haproxy >/dev/null 2>&1 || [ -x /usr/sbin/haproxy ] || faltan+=(haproxy)
command -v socat >/dev/null 2>&1 || faltan+=(socat)
{ [ -x /usr/sbin/nginx ] && [ -f /usr/lib/nginx/modules/ngx_stream_module.so ]; } || faltan+=(nginx-light libnginx-mod-stream)
[ ${#faltan[@]} -eq 0 ] && exit 0
if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null 2>&1; then
  echo "bench: not installed: ${faltan[*]} (mvlbench skips them)" >&2
  exit 0
fi
politica=/usr/sbin/policy-rc.d
puesta=0
if [ ! -e "$politica" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$politica"
  chmod +x "$politica"
  puesta=1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -q "${faltan[@]}" >/dev/null || { apt-get update -q >/dev/null && apt-get install -y -q "${faltan[@]}" >/dev/null; } ||
  echo "bench: could not install ${faltan[*]} (mvlbench skips them)" >&2
[ "$puesta" = 1 ] && rm -f "$politica"
exit 0
