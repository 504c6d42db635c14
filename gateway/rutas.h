// Where a call goes and who may ask the gateway to call out: the route and host order
// of an outside partner's call, the admission and destination of a host's request.
// Decisions only; the connections themselves are made by the call engine without
// blocking (gateway/conexion.h).  The functions that ask the system resolver block
// and are run on the resolver pool.
#pragma once

#include <cstdint>
#include <vector>

#include "common/alarma/clavelog.h"
#include "common/sockets/red.h"
#include "gateway/configuracion.h"

// Index of the first route of `escucha` whose filters admit the key, or -1.
int EligeRuta(const PuertoEscucha& escucha, const ClaveLog& clave);

// True when `texto` lies within the filter; "000000000" is an absent bound.
bool FiltroAdmite(const FiltroRuta& filtro, const char* texto);

// The hosts of `ruta` in the order a call tries them: with active-host mode the
// route's active host first, then the others from 0; otherwise from 0.  Fills
// `orden` (MAX_IPS_BACKUP entries) and returns how many; *activo is the active index
// tried first, or -1.
int OrdenHosts(const Ruta& ruta, bool modoActivo, int* orden, int* activo);

// A call that connected to host `h` of `ruta` in active-host mode makes it the
// route's active host (the last store wins when calls race).
void FijaHostActivo(Ruta& ruta, int h);
int HostActivoDe(const Ruta& ruta);

// True when an allowed-host entry admits `ip`: the entry "0.0.0.0" admits every
// host; otherwise the entry must be a leading part of the address ending on an octet
// boundary ("10.1." and "10.1" admit 10.1.x.x, "10.1.2.3" only itself).
bool IpPermitidaPor(const char* entrada, const char* ip);

// True when `nombre` resolves (IPv4) to the address `ip`.  Blocks.
bool NombreResuelveA(const char* nombre, const char* ip);

// Admission of a host that asks the gateway to call out, in two steps.  The first
// needs no resolver: 1 when an allowed prefix or a configured host address admits
// `ip`, 0 when only its name can tell.
int AdmisionHostDirecta(const Configuracion& cfg, const char* ip);
// The second, on the resolver pool: the host's short reverse name (the address text
// itself when it has none) must be a configured host and lead back to the address.
// 1 admitted, else 0 after the refusal line.  Blocks.
int AdmisionHostPorNombre(const Configuracion& cfg, const char* ip, const ClaveLog* clave);
// The short reverse name of `ip` into `nombre` (64 bytes; empty when none).  Blocks.
void NombreCortoDe(const char* ip, char* nombre);
// The judgement of the second step on a name already looked up.  Blocks (the name's
// confirmation).
int AdmisionHostConNombre(const Configuracion& cfg, const char* ip, const char* nombre, const ClaveLog* clave);

// Both steps at once.  Blocks.
int ValidaDireccionIPHost(const Configuracion& cfg, const char* ip, const ClaveLog* clave);

// True when a host's request names its destination by name (the first octet of its
// address is 0), which only the resolver can turn into an address.
bool DestinoPorNombre(const uint8_t* registro);

// The destination of a host's validated encapsulated record (112 bytes; its name
// field is turned to ISO-8859-1 in place when used): dotted address into `ip`
// (kLargoIp bytes) and port.  1, or 0 after a journal line.  Blocks when the
// destination is a name.  A name may stand for several addresses: when `todas` is
// given, it gets every one of a name's (with the port; none for a dotted address),
// in the resolver's order, so that the call can try each before it gives up; `ip` is
// the first of them.
int DameIPPuertoDestino(uint8_t* registro, char* ip, uint16_t* puerto, std::vector<sockaddr_in>* todas = nullptr);

// Turns on TCP keep-alive; a failure is journalled and otherwise ignored.
void ActivarKeepAlive(int sock);
