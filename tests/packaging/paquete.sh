#!/usr/bin/env bash
# The Debian package as a site gets it (`make package-test`):
#
#  1. lintian finds no error in it;
#  2. unpacked into a temporary root, every program answers --help and --version,
#     has its manual page, and a demo call goes through the unpacked gateway
#     (mvlhost as the site's host, mvlproxy in a temporary working folder, mvlcall
#     as the partner);
#  3. on a machine that has never had it (no morvale-px, no /etc/morvale, no
#     /var/lib/morvale), it is installed with dpkg: the units are what `mvlsc unit`
#     writes for the installed records, both services start through the service
#     manager from their working folders, a call goes through the gateway service,
#     the log-server service answers about it, and a purge leaves nothing behind.
#     Elsewhere that part is skipped, so that a site's own files are never touched.
#
# Ports are chosen free by the system; every wait has a deadline.
#
# Usage: paquete.sh BUILD_DIR
set -euo pipefail

build=${1:?usage: paquete.sh BUILD_DIR}
shopt -s nullglob
debs=("$build"/morvale-px_*.deb)
[ ${#debs[@]} -eq 1 ] || { echo "paquete.sh: expected one package in $build, found ${#debs[@]}" >&2; exit 1; }
deb=${debs[0]}
version=$(dpkg-deb -f "$deb" Version)
# The installed services read the defaults, as a site's do.
unset MVL_SCM_DIR MVL_REGISTRY MVL_IPC_KEY_BASE MVL_TIMESCALE

tmp=$(mktemp -d)
hijos=()
instalado=no

termina_hijos() {
  local pid
  for pid in "${hijos[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${hijos[@]}"; do wait "$pid" 2>/dev/null || true; done
  hijos=()
}

limpia() {
  termina_hijos
  if [ "$instalado" = yes ]; then
    mvlsc stop mvlproxyserv >/dev/null 2>&1 || true
    mvlsc stop mvlproxylogserv >/dev/null 2>&1 || true
    rm -f /etc/morvale/bitasrv.cfg
    dpkg --purge morvale-px >/dev/null 2>&1 || true
  fi
  rm -rf "$tmp"
}
trap limpia EXIT

pasos=0
fallos=0
# Runs one check (a command or a function of this script, in this shell) and counts
# it; a failed check shows what the command wrote.
comprueba() {
  local que=$1
  shift
  if "$@" >"$tmp/comprueba.out" 2>&1; then
    echo "ok: $que"
    pasos=$((pasos + 1))
  else
    echo "FAILED: $que" >&2
    sed 's/^/  /' "$tmp/comprueba.out" >&2
    fallos=$((fallos + 1))
  fi
}

# salida GREP_ARGS... -- COMMAND...: runs the command, keeping its output; true when
# it ended well and its output matches.  What it wrote is shown when not.
salida() {
  local patron=()
  while [ "$1" != -- ]; do
    patron+=("$1")
    shift
  done
  shift
  if "$@" >"$tmp/salida" && grep -q "${patron[@]}" "$tmp/salida"; then return 0; fi
  cat "$tmp/salida"
  return 1
}

puerto_libre() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits until a TCP port of 127.0.0.1 takes connections, 10 s at most.
espera_puerto() {
  local limite=$((SECONDS + 10))
  until (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; do
    [ $SECONDS -lt $limite ] || { echo "nothing listens on port $1"; return 1; }
    sleep 0.05
  done
}

# Starts mvlhost $1 (echo) on a port of the system's choice; sets `puerto_host`.
lanza_host() {
  local salida=$tmp/mvlhost$((${#hijos[@]} + 1)).out limite=$((SECONDS + 10))
  "$1" --port 0 --echo >"$salida" 2>&1 &
  hijos+=("$!")
  puerto_host=
  until [ -n "$puerto_host" ]; do
    puerto_host=$(sed -n 's/^mvlhost: listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$salida")
    [ -n "$puerto_host" ] && return 0
    [ $SECONDS -lt $limite ] || { cat "$salida"; return 1; }
    sleep 0.05
  done
}

# mvlproxy.cfg of one listening port and one host.
configuracion() {
  printf '[127.0.0.1:%s]\nip morvale = 127.0.0.1:%s\n[]\n' "$1" "$2"
}

# `mvlproxy --check` ($1) in the working folder $2.
revisa() {
  (cd "$2" && timeout 20 "$1" --check)
}

# A call with mvlcall $1 through the gateway on port $2: its echo comes back.
llamada() {
  espera_puerto "$2" || return 1
  local respuesta
  respuesta=$(echo "hola desde el paquete" | timeout 20 "$1" --wait 0.5 "127.0.0.1:$2" A1234567B B7123456X APPLI1)
  [ "$respuesta" = "hola desde el paquete" ]
}

# --- 1. lintian ---------------------------------------------------------------------
lintian_bien=no
lintian --fail-on error "$deb" >"$tmp/lintian.txt" 2>&1 && lintian_bien=yes
cat "$tmp/lintian.txt"
comprueba "lintian: no error ($(grep -c '^W:' "$tmp/lintian.txt" || true) warnings)" test "$lintian_bien" = yes

# --- 2. the unpacked package ------------------------------------------------------
raiz=$tmp/raiz
dpkg-deb -x "$deb" "$raiz"
export LD_LIBRARY_PATH=$raiz/usr/lib/$(gcc -print-multiarch)

# In an empty folder: a program that did not take --help would start its work.
mkdir -p "$tmp/vacio"
en_vacio() { (cd "$tmp/vacio" && timeout 10 "$@"); }
ayuda() { salida . -- en_vacio "$1" --help; }
dice_version() { salida -F "$version" -- en_vacio "$1" --version; }
manual() { salida '^\.SH NAME' -- zcat "$1"; }
declare -A secciones=([bin]=1 [sbin]=8)
for dir in bin sbin; do
  for programa in "$raiz/usr/$dir"/*; do
    nombre=$(basename "$programa")
    seccion=${secciones[$dir]}
    comprueba "$nombre --help" ayuda "$programa"
    comprueba "$nombre --version says $version" dice_version "$programa"
    comprueba "$nombre has its manual page" manual "$raiz/usr/share/man/man$seccion/$nombre.$seccion.gz"
  done
done

sitio=$tmp/sitio
mkdir -p "$sitio"
cp "$raiz"/etc/morvale/* "$sitio"/
comprueba "the unpacked mvlhost listens" lanza_host "$raiz/usr/bin/mvlhost"
puerto_pasarela=$(puerto_libre)
configuracion "$puerto_pasarela" "$puerto_host" >"$sitio/mvlproxy.cfg"
comprueba "mvlproxy --check on the example site" revisa "$raiz/usr/sbin/mvlproxy" "$sitio"
(cd "$sitio" && exec "$raiz/usr/sbin/mvlproxy" 2>"$tmp/mvlproxy.err") &
hijos+=("$!")
comprueba "a call through the unpacked gateway comes back" llamada "$raiz/usr/bin/mvlcall" "$puerto_pasarela"
comprueba "the call is in the journal" grep -q "Conexion entrante" "$sitio/log.txt"
termina_hijos
unset LD_LIBRARY_PATH

# --- 3. installed -----------------------------------------------------------------
registro() { salida -x "        BINARY_PATH_NAME   : /var/lib/morvale/$1/$1" -- mvlsc qc "$1"; }
unidad() { mvlsc unit "$1" | diff - "/lib/systemd/system/$1.service"; }
arranca() { salida "STATE              : 4  RUNNING" -- mvlsc start "$1"; }
para() { salida "STATE              : 1  STOPPED" -- mvlsc stop "$1"; }
estado() { salida -x running -- timeout 20 mvlconsulta --port "$1" --state; }
diario() { salida "Conexion entrante" -- timeout 20 mvlconsulta --port "$1" --calling A1234567B; }
purga() {
  rm -f /etc/morvale/bitasrv.cfg
  dpkg --purge morvale-px || return 1
  instalado=no
  local resto
  for resto in /var/lib/morvale /etc/morvale /usr/bin/mvlsc /lib/systemd/system/mvlproxyserv.service; do
    [ ! -e "$resto" ] || { echo "$resto is left"; return 1; }
  done
}

if dpkg -s morvale-px >/dev/null 2>&1 || [ -e /etc/morvale ] || [ -e /var/lib/morvale ]; then
  echo "skipped: installing (morvale-px, /etc/morvale or /var/lib/morvale is already on this machine)"
elif [ "$(id -u)" -ne 0 ]; then
  echo "skipped: installing (needs root)"
else
  instalado=yes
  comprueba "dpkg -i" dpkg -i "$deb"
  for servicio in mvlproxyserv mvlproxylogserv; do
    comprueba "$servicio is installed, started from its working folder" registro "$servicio"
    comprueba "$servicio.service is what mvlsc unit writes" unidad "$servicio"
  done
  comprueba "the gateway's unit reloads it with SIGHUP" \
    grep -qx 'ExecReload=/bin/kill -HUP $MAINPID' /lib/systemd/system/mvlproxyserv.service

  comprueba "the installed mvlhost listens" lanza_host mvlhost
  puerto_pasarela=$(puerto_libre)
  puerto_log=$(puerto_libre)
  configuracion "$puerto_pasarela" "$puerto_host" >/etc/morvale/mvlproxy.cfg
  echo "PUERTO=$puerto_log" >/etc/morvale/bitasrv.cfg
  comprueba "mvlproxy --check in the gateway service's folder" revisa mvlproxy /var/lib/morvale/mvlproxyserv
  for servicio in mvlproxyserv mvlproxylogserv; do
    comprueba "mvlsc start $servicio" arranca "$servicio"
  done
  comprueba "a call through the gateway service comes back" llamada mvlcall "$puerto_pasarela"
  espera_puerto "$puerto_log" || true
  comprueba "the log-server service says the gateway runs" estado "$puerto_log"
  comprueba "the log-server service answers with the call's journal lines" diario "$puerto_log"
  for servicio in mvlproxyserv mvlproxylogserv; do
    comprueba "mvlsc stop $servicio" para "$servicio"
  done
  comprueba "the log-server service ran bitasrv" \
    grep -q "Se arranca el Servidor BitaSrv" /var/lib/morvale/mvlproxylogserv/mvlproxylogserv.out
  termina_hijos
  comprueba "dpkg --purge leaves nothing behind" purga
fi

echo "package: $pasos passed, $fallos failed"
[ "$fallos" -eq 0 ]
