#!/usr/bin/env bash
# The Debian packages as a site gets them (`make package-test`):
#
#  1. lintian (pedantic) finds no error and no warning in them;
#  2. systemd-analyze rates both units' sandboxing under 4.0 ("OK");
#  3. every manual page renders at 80 columns without a warning, dated and
#     versioned in its footer, with the sections a reader looks for, and names
#     every long option its program's --help shows;
#  4. unpacked into a temporary root, every program answers --help and --version,
#     and a demo call goes through the unpacked gateway (mvlhost as the site's host,
#     mvlproxy in a temporary working folder, mvlcall as the partner);
#  5. on a machine that has never had them (no morvale-px, no /etc/morvale, no
#     /var/lib/morvale), they are installed with dpkg: the services run as their
#     own user, a call goes through the gateway service and the log-server service
#     answers about it; every file the programs write lands under /var, none
#     beside the programs; logrotate's rule rotates the level log and the journal
#     and SIGUSR1 moves both to their new files with the index whole; the unit's
#     reload refuses a bad configuration and the running one stays; a purge leaves
#     nothing of the packages' and keeps a file of the site's own.
#     Elsewhere that part is skipped, so that a site's own files are never touched.
#
# Ports are chosen free by the system; every wait has a deadline.
#
# Usage: paquete.sh BUILD_DIR
set -euo pipefail

build=${1:?usage: paquete.sh BUILD_DIR}
shopt -s nullglob
debs=("$build"/libmensa[0-9]*_*.deb "$build"/libmensa-dev_*.deb "$build"/morvale-px_*.deb)
[ ${#debs[@]} -eq 3 ] || { echo "paquete.sh: expected three packages in $build, found ${#debs[@]}" >&2; exit 1; }
deb=${debs[2]}
version=$(dpkg-deb -f "$deb" Version)
fuente=$(cd "$(dirname "$0")/../.." && pwd)
# The manual pages' date: the version's, as common/version/version.h has it.
fecha=$(date -u -d "$(sed -n 's/.*kFecha = "\(.*\)".*/\1/p' "$fuente/common/version/version.h")" +%Y-%m-%d)
# The installed services read the defaults, as a site's do.
unset MVL_SCM_DIR MVL_REGISTRY MVL_IPC_KEY_BASE MVL_TIMESCALE

tmp=$(mktemp -d)
chmod 0755 "$tmp"  # the services' user reaches the folders made here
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
    rm -f /etc/morvale/bitasrv.cfg /etc/morvale/syslog.cfg /etc/morvale/notas-del-sitio
    dpkg --purge morvale-px libmensa-dev "$(dpkg-deb -f "${debs[0]}" Package)" >/dev/null 2>&1 || true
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

# hasta SECONDS COMMAND...: true once the command succeeds, within the deadline.
hasta() {
  local limite=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $limite ] || return 1
    sleep 0.05
  done
}

# Waits until a TCP port of 127.0.0.1 takes connections, 10 s at most.
espera_puerto() {
  hasta 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" || { echo "nothing listens on port $1"; return 1; }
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

# The journal $1 and its index $2 (plain or gzip'd) agree: one 18-digit record per
# line, each the offset where its line starts.
par_coherente() {
  python3 - "$1" "$2" <<'EOF'
import gzip, sys
def lee(ruta):
    with open(ruta, "rb") as f:
        datos = f.read()
    return gzip.decompress(datos) if datos[:2] == b"\x1f\x8b" else datos
diario, indice = lee(sys.argv[1]), lee(sys.argv[2])
inicios = [i for i in range(len(diario)) if i == 0 or diario[i - 1:i] == b"\n"]
registros = [int(indice[i:i + 18]) for i in range(0, len(indice), 18)]
if len(indice) % 18 or registros != inicios or (diario and not diario.endswith(b"\n")):
    sys.exit(f"{sys.argv[2]} holds {registros}, the lines of {sys.argv[1]} start at {inicios}")
EOF
}

# --- 1. lintian ---------------------------------------------------------------------
lintian_bien=no
lintian --pedantic --fail-on error,warning "${debs[@]}" >"$tmp/lintian.txt" 2>&1 && lintian_bien=yes
cat "$tmp/lintian.txt"
comprueba "lintian --pedantic: no error, no warning ($(grep -c '^P:' "$tmp/lintian.txt" || true) pedantic notes)" \
  test "$lintian_bien" = yes

# --- 2. the packages unpacked -------------------------------------------------------
raiz=$tmp/raiz
for d in "${debs[@]}"; do dpkg-deb -x "$d" "$raiz"; done

# --- 2a. the units' sandboxing, as systemd rates it -----------------------------------
# "→ Overall exposure level for X.service: 1.8 OK"; under 4.0 is what systemd calls OK.
exposicion() {
  systemd-analyze security --offline=true --no-pager "$raiz/lib/systemd/system/$1.service" >"$tmp/analisis" 2>&1 || true
  local nivel
  nivel=$(sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p' "$tmp/analisis")
  echo "$1.service: exposure $nivel"
  [ -n "$nivel" ] && awk -v n="$nivel" 'BEGIN { exit !(n < 4.0) }' || { cat "$tmp/analisis"; return 1; }
}
for servicio in mvlproxyserv mvlproxylogserv; do
  comprueba "systemd-analyze security rates $servicio.service under 4.0" exposicion "$servicio"
  sed -n 's/.*Overall exposure level for \(.*\)/  \1/p' "$tmp/analisis"
done

# --- 3. the manual pages ------------------------------------------------------------
# $1 the page, $2 its section, $3 the program whose --help it must cover (or "").
pagina() {
  local gz=$raiz/usr/share/man/man$2/$1.$2.gz titulo
  titulo=$(echo "$1" | tr '[:lower:]' '[:upper:]')
  MANWIDTH=80 man --warnings=all -l "$gz" >"$tmp/pagina" 2>"$tmp/avisos" || return 1
  [ ! -s "$tmp/avisos" ] || { cat "$tmp/avisos"; return 1; }
  # The footer: version at the left, the date whole in the middle, the page at the
  # right edge of the header's width.
  local pie cabecera
  cabecera=$(head -1 "$tmp/pagina")
  pie=$(tail -1 "$tmp/pagina")
  [[ "$pie" =~ ^"Morvale/PX $version "\ +"$fecha"\ +"$titulo($2)"$ ]] || { echo "footer: '$pie'"; return 1; }
  [ ${#pie} -eq ${#cabecera} ] || { echo "footer of ${#pie} columns, header of ${#cabecera}"; return 1; }
  local s
  for s in NAME SYNOPSIS DESCRIPTION "SEE ALSO"; do
    grep -qx "$s" "$tmp/pagina" || { echo "no $s section"; return 1; }
  done
  [ -n "$3" ] || return 0
  for s in OPTIONS "EXIT STATUS"; do
    grep -qx "$s" "$tmp/pagina" || { echo "no $s section"; return 1; }
  done
  local opcion
  for opcion in $(LD_LIBRARY_PATH=$raiz/usr/lib/$(gcc -print-multiarch) "$3" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
    grep -q -- "$opcion" "$tmp/pagina" || { echo "$3 --help shows $opcion, the page does not"; return 1; }
  done
}
declare -A secciones=([bin]=1 [sbin]=8)
for dir in bin sbin; do
  for programa in "$raiz/usr/$dir"/*; do
    nombre=$(basename "$programa")
    comprueba "$nombre(${secciones[$dir]}): renders at 80 columns, full, covers --help" \
      pagina "$nombre" "${secciones[$dir]}" "$programa"
  done
done
comprueba "mvlproxy.cfg(5): renders at 80 columns, full" pagina mvlproxy.cfg 5 ""
# The programs that read files and settings say which.
archivos_y_entorno() {
  local s
  for s in FILES ENVIRONMENT; do
    zcat "$raiz/usr/share/man/man$2/$1.$2.gz" | grep -qx "\.SH $s" || { echo "no $s section"; return 1; }
  done
}
for p in mvlproxy mvlproxyserv mvlproxylogserv bitasrv; do
  comprueba "$p(8) says its FILES and ENVIRONMENT" archivos_y_entorno "$p" 8
done
for p in mvlsc mvlconsulta; do
  comprueba "$p(1) says its FILES or ENVIRONMENT" bash -c "zcat '$raiz/usr/share/man/man1/$p.1.gz' | grep -qx '.SH ENVIRONMENT'"
done

# --- 4. the unpacked programs -------------------------------------------------------
export LD_LIBRARY_PATH=$raiz/usr/lib/$(gcc -print-multiarch)

# In an empty folder: a program that did not take --help would start its work.
mkdir -p "$tmp/vacio"
en_vacio() { (cd "$tmp/vacio" && timeout 10 "$@"); }
ayuda() { salida . -- en_vacio "$1" --help; }
dice_version() { salida -F "$version" -- en_vacio "$1" --version; }
for dir in bin sbin; do
  for programa in "$raiz/usr/$dir"/*; do
    nombre=$(basename "$programa")
    comprueba "$nombre --help" ayuda "$programa"
    comprueba "$nombre --version says $version" dice_version "$programa"
  done
done
comprueba "libmensa.pc names the installed library" \
  bash -c "grep -qx 'Version: $version' '$raiz/usr/lib/$(gcc -print-multiarch)/pkgconfig/libmensa.pc'"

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

# --- 5. installed -------------------------------------------------------------------
registro() { salida -x "        BINARY_PATH_NAME   : /var/lib/morvale/$1/$1" -- mvlsc qc "$1"; }
de_usuario() { salida -x "        SERVICE_START_NAME : morvale" -- mvlsc qc "$1"; }
unidad() { mvlsc unit "$1" | diff - "/lib/systemd/system/$1.service"; }
arranca() { salida "STATE              : 4  RUNNING" -- mvlsc start "$1"; }
para() { salida "STATE              : 1  STOPPED" -- mvlsc stop "$1"; }
pid_de() { mvlsc query "$1" | sed -n 's/^ *PID *: *\([0-9]*\)$/\1/p'; }
como_morvale() { grep -q "^Uid:[[:space:]]*$(id -u morvale)[[:space:]]" "/proc/$(pid_de "$1")/status"; }
estado() { salida -x running -- timeout 20 mvlconsulta --port "$1" --state; }
diario() { salida "Conexion entrante" -- timeout 20 mvlconsulta --port "$1" --calling A1234567B; }
dueno() { [ "$(stat -c %U "$1")" = morvale ] || { ls -ld "$1"; return 1; }; }
pasarela=/var/lib/morvale/mvlproxyserv

# Nothing but the packages' own programs beside the programs.
solo_programas() {
  local sobra
  sobra=$(ls /usr/sbin/mvlproxy* /usr/sbin/bitasrv* /usr/bin/mvl* | grep -Ev '^/usr/(s?bin)/(mvlproxy|mvlproxyserv|mvlproxylogserv|bitasrv|mvlsc|mvlconsulta|mvlcall|mvlhost)$' || true)
  [ -z "$sobra" ] || { echo "written beside the programs: $sobra"; return 1; }
}

# The package's mvlproxyserv started by hand without a word: its start line goes
# to the service's folder, not to /usr/sbin; a mistyped word is refused.
a_mano() {
  local antes
  antes=$(grep -c "Inicio del Servicio" "$pasarela/mvlproxyserv.out" || true)
  /usr/sbin/mvlproxyserv || return 1
  [ "$(grep -c "Inicio del Servicio(/usr/sbin/mvlproxyserv)" "$pasarela/mvlproxyserv.out")" -gt 0 ] || return 1
  [ "$(grep -c "Inicio del Servicio" "$pasarela/mvlproxyserv.out")" -gt "$antes" ] || return 1
  local r=0
  /usr/sbin/mvlproxyserv foo 2>"$tmp/foo.err" || r=$?
  [ "$r" -eq 2 ] && grep -q "unknown command foo" "$tmp/foo.err"
}

# The console gateway in a site's folder: its syslog copy there, not beside it.
consola_con_syslog() {
  local dir=$tmp/sitio-consola puerto
  mkdir -p "$dir"
  puerto=$(puerto_libre)
  configuracion "$puerto" "$puerto_host" >"$dir/mvlproxy.cfg"
  echo 0.0.0.0 >"$dir/syslog.cfg"
  (cd "$dir" && exec /usr/sbin/mvlproxy 2>"$tmp/consola.err") &
  hijos+=("$!")
  llamada mvlcall "$puerto" || return 1
  hasta 10 grep -q "Conexion entrante" "$dir/mvlproxy.log" || { ls -l "$dir"; return 1; }
  [ ! -e /usr/sbin/mvlproxy.log ]
}

# logrotate's rule, forced now, as cron or its timer would run it weekly; then the
# gateway writes on into the new files (its level log says it reopened them) and
# both journals keep their own index.
rota() {
  logrotate -f -s "$tmp/logrotate.estado" /etc/logrotate.d/morvale-px || return 1
  local viejo
  viejo=$(ls "$pasarela"/log.txt-*.gz 2>/dev/null | head -1)
  [ -n "$viejo" ] || { ls -l "$pasarela"; return 1; }
  hasta 10 grep -q "ReabreFicheros" "$pasarela/mvlproxyserv.log" || { echo "no reopen in the new level log"; return 1; }
  llamada mvlcall "$puerto_pasarela" || return 1
  hasta 10 grep -q "Conexion entrante" "$pasarela/log.txt" || { echo "the new journal got nothing"; return 1; }
  par_coherente "$pasarela/log.txt" "$pasarela/logindex.txt" || return 1
  par_coherente "$viejo" "${viejo/log.txt-/logindex.txt-}" || return 1
  zcat "$viejo" | grep -q "Conexion entrante" || return 1
  for f in mvlproxyserv.log log.txt logindex.txt; do dueno "$pasarela/$f" || return 1; done
}

# The unit's reload, as systemd runs it: its ExecReload= lines in order, as the
# service's user, the first that fails failing the reload.
recarga_como_systemd() {
  local linea
  while IFS= read -r linea; do
    linea=${linea//\$MAINPID/$(pid_de mvlproxyserv)}
    setpriv --reuid=morvale --regid=morvale --init-groups -- sh -c "$linea" || return 1
  done < <(sed -n 's/^ExecReload=//p' /lib/systemd/system/mvlproxyserv.service)
}
recarga_rechazada() {
  local bueno r=0
  bueno=$(cat /etc/morvale/mvlproxy.cfg)
  printf '[127.0.0.1:%s]\nesto no vale\n' "$(puerto_libre)" >/etc/morvale/mvlproxy.cfg
  recarga_como_systemd >"$tmp/recarga" 2>&1 || r=$?
  echo "$bueno" >/etc/morvale/mvlproxy.cfg
  [ "$r" -ne 0 ] || { echo "the reload of a bad file succeeded"; cat "$tmp/recarga"; return 1; }
  grep -q "error" "$tmp/recarga" || { cat "$tmp/recarga"; return 1; }
  # Still the running configuration: calls go through, and no SIGHUP reached it.
  llamada mvlcall "$puerto_pasarela" || return 1
  ! grep -q "SIGHUP" "$pasarela/mvlproxyserv.log"
}
recarga_aceptada() {
  recarga_como_systemd || return 1
  hasta 10 grep -q "SIGHUP" "$pasarela/mvlproxyserv.log"
}

purga() {
  local biblioteca
  biblioteca=$(dpkg-deb -f "${debs[0]}" Package)
  echo "the site's own note" >/etc/morvale/notas-del-sitio
  dpkg --purge morvale-px libmensa-dev "$biblioteca" || return 1
  instalado=no
  local resto
  for resto in /var/lib/morvale /var/log/morvale /etc/morvale/syslog.cfg /etc/morvale/bitasrv.cfg \
               /etc/morvale/mvlproxy.cfg /etc/logrotate.d/morvale-px /etc/rsyslog.d/morvale-px.conf \
               /usr/bin/mvlsc /usr/sbin/mvlproxy /lib/systemd/system/mvlproxyserv.service \
               /usr/include/mvlipc.h /usr/lib/$(gcc -print-multiarch)/libmensa.so.52; do
    [ ! -e "$resto" ] || { echo "$resto is left"; return 1; }
  done
  # The site's own file stays, and its folder with it.
  [ -f /etc/morvale/notas-del-sitio ] || { echo "the site's own file went too"; return 1; }
  rm -f /etc/morvale/notas-del-sitio
  rmdir /etc/morvale
}

if dpkg -s morvale-px >/dev/null 2>&1 || [ -e /etc/morvale ] || [ -e /var/lib/morvale ]; then
  echo "skipped: installing (morvale-px, /etc/morvale or /var/lib/morvale is already on this machine)"
elif [ "$(id -u)" -ne 0 ]; then
  echo "skipped: installing (needs root)"
else
  instalado=yes
  comprueba "dpkg -i of the three packages" dpkg -i "${debs[@]}"
  comprueba "the services' user morvale exists, without a login" \
    bash -c "getent passwd morvale | grep -q ':/usr/sbin/nologin$'"
  for servicio in mvlproxyserv mvlproxylogserv; do
    comprueba "$servicio is installed, started from its working folder" registro "$servicio"
    comprueba "$servicio runs as morvale" de_usuario "$servicio"
    comprueba "$servicio's working folder is morvale's" dueno "/var/lib/morvale/$servicio"
    comprueba "$servicio.service is what mvlsc unit writes" unidad "$servicio"
  done

  comprueba "the installed mvlhost listens" lanza_host mvlhost
  puerto_pasarela=$(puerto_libre)
  puerto_log=$(puerto_libre)
  configuracion "$puerto_pasarela" "$puerto_host" >/etc/morvale/mvlproxy.cfg
  echo "PUERTO=$puerto_log" >/etc/morvale/bitasrv.cfg
  echo 0.0.0.0 >/etc/morvale/syslog.cfg  # the syslog copy, local only
  comprueba "mvlproxy --check in the gateway service's folder" revisa mvlproxy "$pasarela"
  for servicio in mvlproxyserv mvlproxylogserv; do
    comprueba "mvlsc start $servicio" arranca "$servicio"
    comprueba "$servicio's process is morvale's" como_morvale "$servicio"
  done
  comprueba "a call through the gateway service comes back" llamada mvlcall "$puerto_pasarela"
  espera_puerto "$puerto_log" || true
  comprueba "the log-server service says the gateway runs" estado "$puerto_log"
  comprueba "the log-server service answers with the call's journal lines" diario "$puerto_log"
  comprueba "the log-server service ran bitasrv" \
    grep -q "Se arranca el Servidor BitaSrv" /var/lib/morvale/mvlproxylogserv/mvlproxylogserv.out
  comprueba "the services' files are in their working folders" \
    bash -c "cd $pasarela && [ -s log.txt ] && [ -s logindex.txt ] && grep -q '<149>' mvlproxyserv.log &&
             grep -q 'Inicio del Servicio' mvlproxyserv.out &&
             [ -s ../mvlproxylogserv/bitasrv.log ] && [ -s ../mvlproxylogserv/mvlproxylogserv.out ]"
  comprueba "mvlproxyserv by hand writes to the service's folder, refuses a word" a_mano
  comprueba "the console gateway keeps its syslog copy in its own folder" consola_con_syslog
  comprueba "nothing was written beside the programs" solo_programas
  comprueba "logrotate's rule, then SIGUSR1: both logs move on, each journal with its index" rota
  comprueba "the unit's reload refuses a bad mvlproxy.cfg; the running one stays" recarga_rechazada
  comprueba "the unit's reload of a good mvlproxy.cfg reaches the gateway" recarga_aceptada
  for servicio in mvlproxyserv mvlproxylogserv; do
    comprueba "mvlsc stop $servicio" para "$servicio"
  done
  termina_hijos
  comprueba "dpkg --purge leaves nothing of the packages' and keeps the site's own file" purga
fi

echo "packages: $pasos passed, $fallos failed"
[ "$fallos" -eq 0 ]
