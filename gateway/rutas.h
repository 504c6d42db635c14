// Every outgoing connection of the gateway, and where it goes: the route and host of
// an outside partner's call, the admission and destination of a host's request.
// Every socket made here has TCP keep-alive: a relay has no idle time-out of its own.
#pragma once

#include <cstdint>

#include "common/alarma/clavelog.h"
#include "gateway/leerconfproxy/leerconfproxy.h"

// Picks the route of listener `indiceListener` of g_EntornoProxy for the call's key
// and connects to one of its hosts (the active one first when g_bHostActivo is on).
// The connected socket, or -1 after journalling why.
int ConectarHost(int indiceListener, const ClaveLog* clave);

// Resolves `host` (name or dotted text) and connects `sock` to it.  A connect that
// fails leaves in `sock`'s place a fresh keep-alive socket (same descriptor number),
// so the caller may try again with it.  1 connected, 0 not.
int ConectarServidor(int sock, const char* host, uint16_t puerto);

// 1 when the host at `ip` may ask the gateway to call out (allowed prefix, configured
// host, or a configured host by its confirmed reverse name), else 0 after a journal line.
int ValidaDireccionIPHost(const char* ip, const ClaveLog* clave);

// The destination of a host's validated encapsulated record (112 bytes; its name
// field is turned to ISO-8859-1 in place when used): dotted address into `ip`
// (kLargoIp bytes) and port.  1, or 0 after a journal line.
int DameIPPuertoDestino(uint8_t* registro, char* ip, uint16_t* puerto);

// Connects to the outside destination; the socket, or -1 after a journal line.
int ConectarFuera(const char* ip, uint16_t puerto, const ClaveLog* clave);

// Turns on TCP keep-alive; a failure is journalled and otherwise ignored.
void ActivarKeepAlive(int sock);

// --- The decisions above, apart from the sockets ---

// Index of the first route of `escucha` whose filters admit the key, or -1.
int EligeRuta(const PuertoEscucha& escucha, const ClaveLog& clave);

// True when `texto` lies within the filter; "000000000" is an absent bound.
bool FiltroAdmite(const FiltroRuta& filtro, const char* texto);

// True when an allowed-host entry admits `ip`: the entry "0.0.0.0" admits every
// host; otherwise the entry must be a leading part of the address ending on an octet
// boundary ("10.1." and "10.1" admit 10.1.x.x, "10.1.2.3" only itself).
bool IpPermitidaPor(const char* entrada, const char* ip);

// True when `nombre` resolves (IPv4) to the address `ip`.
bool NombreResuelveA(const char* nombre, const char* ip);
