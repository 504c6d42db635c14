// The gateway's main loop: one listening socket per configured listener, one wait on
// all of them, one detached connection thread per accepted call.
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

// Runs the gateway until it stops; always -1 (no listener opened, the socket wait
// failed, or a reload left no listener).  Called once, after IniciaProxy.
int ProxyTh();

// Opens, binds and listens on `ip`:`puerto` (empty ip: all local addresses) and fills
// `entrada`.  The listening socket, or -1 after journalling why.
int ConectaEscucha(Escucha* entrada, uint16_t puerto, const char* ip);

// Accepts one call on `escucha` when the last wait left it ready in `set`; the
// caller's numeric address goes to `ip` (16 bytes, empty when unknown).  The new
// socket, or -1.
int AceptaConexion(int escucha, const ConjuntoFd* set, char* ip);

// Entry of each connection thread; `arg` points at ProxyTh's hand-off record, which
// the thread copies before it lets ProxyTh go on.
void ConexionTh(void* arg);
