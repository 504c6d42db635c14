// The listeners and the accept side: opening a listener, taking a caller off it, and
// the rules a caller meets before it becomes a call (the limit of calls in relay, the
// flood rule on calls in their set-up phase, the share of one address, whose counts
// live in gateway/estado.h).
#pragma once

#include <cstdint>

#include "common/sockets/conjuntofd.h"
#include "gateway/leerconfproxy/leerconfproxy.h"

// One open listener of ProxyTh's table.  The address is kept as configured (up to 63
// characters, the width of the configuration's field), so a reload can compare it as
// a whole text; empty means all local addresses.
struct Escucha {
  int sock;         // -1: taken over by a reload
  char ip[64];
  uint16_t puerto;
};

// ProxyTh's own table, filled from position 0 without gaps; the count lives beside it.
using TablaEscucha = Escucha[MAX_LISTENERS];

// Opens, binds and listens on `ip`:`puerto` (empty ip: all local addresses) and fills
// `entrada`.  The listening socket (non-blocking), or -1 after journalling why.
int ConectaEscucha(Escucha* entrada, uint16_t puerto, const char* ip);

// Takes one caller off `escucha` when there is one; the caller's numeric address
// goes to `ip` (16 bytes, empty when unknown) and, in network order, to *ipRed.  The
// new socket (non-blocking, with the listener's keep-alive), or -1: none waiting (errno EAGAIN) or the
// accept failed (journalled; out of descriptors, the caller is taken off the backlog
// and closed with the reserve descriptor).
int AceptaConexion(int escucha, char* ip, uint32_t* ipRed);

// Keeps a descriptor in reserve for the accept side (again after a shortage used it).
void TomaReserva();

// Position in g_EntornoProxy of the listener entry that `e` was opened for, or
// `porDefecto`; both the address and the port of an entry are unique in a configuration.
int IndiceListener(const Escucha& e, int porDefecto);
