#!/usr/bin/env bash
# The Windows package: zip.sh BUILD makes BUILD/morvale-px-<version>-win64.zip from a
# Windows build (make windows): the programs, libmensa.dll with its import library and
# header, the example site, the gateway service's registry settings and
# README-WINDOWS.txt, all in one folder morvale-px-<version>-win64, which is the site.
set -euo pipefail
build=$(cd "$1" && pwd)
raiz=$(cd "$(dirname "$0")/../.." && pwd)

version=$(sed -n 's/.*kTexto = "\([0-9.]*\)".*/\1/p' "$raiz/common/version/version.h")
[ -n "$version" ] || { echo "zip.sh: no version in common/version/version.h" >&2; exit 1; }
nombre=morvale-px-$version-win64

trabajo=$(mktemp -d)
trap 'rm -rf "$trabajo"' EXIT
destino=$trabajo/$nombre
mkdir -p "$destino"

for programa in mvlproxy mvlproxyserv mvlproxylogserv bitasrv mvlconsulta mvlcall mvlhost; do
  cp "$build/bin/$programa.exe" "$destino/"
done
cp "$build/bin/libmensa.dll" "$build/lib/libmensa.dll.a" "$raiz/libmensa/mvlipc.h" "$destino/"
for fichero in mvlproxy.cfg ipPermitidas.cfg ipnotraza.cfg morvalepx.dat; do
  cp "$raiz/examples/site/$fichero" "$destino/"
done
cp "$raiz/packaging/registry.reg" "$raiz/packaging/windows/README-WINDOWS.txt" "$destino/"
# Text files as Windows' own editors expect them: lines ending in CR LF.
for texto in "$destino"/*.cfg "$destino"/*.dat "$destino"/*.reg "$destino"/*.txt; do
  sed -i 's/\r*$/\r/' "$texto"
done
# Nothing a Windows program does not need: no debugging sections in the binaries.
x86_64-w64-mingw32-strip --strip-debug "$destino"/*.exe "$destino"/*.dll

rm -f "$build/$nombre.zip"
(cd "$trabajo" && zip -qr -X "$build/$nombre.zip" "$nombre")
echo "$build/$nombre.zip"
