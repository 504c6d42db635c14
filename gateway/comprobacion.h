// The configuration check.  Every load of "mvlproxy.cfg" goes through
// LeerYComprobarEntorno: at start-up, at each look of the watcher and on SIGHUP; it is
// the reader itself, followed by the checks of what loads but will likely not work
// as meant.  `mvlproxy --check` runs it, with the other files the gateway reads at
// start, on a folder and prints what they found with its file and line.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "common/opciones/opciones.h"

#include "gateway/leerconfproxy/leerconfproxy.h"

// LeerEntornoProxy, with its arguments and its result; when the file loads, writes at
// level 1 (and hands to the thread's capture, gateway/leerconfproxy/informe.h) a
// warning for each listener that has no route, whose address does not resolve or
// whose port is 0, that cannot open beside an earlier one on the same port, and for
// each route host that is empty or has port 0.  Warnings never refuse a load.
int LeerYComprobarEntorno(EntornoProxy* pEntorno, char (*ips)[kLargoIp], int* pnIps);

// The whole check of the working directory, as the gateway would read it at start:
// "mvlproxy.cfg" and "ipPermitidas.cfg" (through LeerYComprobarEntorno),
// "ipnotraza.cfg", "syslog.cfg" (its collector must resolve), "morvalepx.dat", and
// the MVL_METRICS setting.  Writes each finding to `salida` as "FILE:LINE: error: ..."
// or "FILE:LINE: warning: ..." (the readers' own texts), then a verdict line.  Opens
// no socket, writes no journal and no log.  0 when the gateway would start with what
// it read, 1 otherwise.
int ComprobarDirectorio(FILE* salida, const char* nombreDir);

// `--check DIR` of the gateway's programs: ComprobarDirectorio on `dir`, entered as the
// gateway's working directory, with the findings on stdout.  A folder that cannot be
// entered is said on stderr under `programa`'s name.  0 or 1, as ComprobarDirectorio.
int ComprobarCarpeta(const char* programa, const char* dir);

// The command line of a gateway program, which takes `-c`/`--check[=DIR]` beside
// `--help` and `--version` (common/opciones): kRespondida and kError as LeeLinea;
// otherwise `comprobar` says whether the check was asked for, `dir` its folder
// (attached, or the first word after the options; "" for the working directory),
// and `palabras` holds the other words.
mvl::opciones::Lectura LeeLineaGateway(int argc, char** argv, const char* programa, const char* uso, bool& comprobar,
                                       std::string& dir, std::vector<std::string>& palabras);
