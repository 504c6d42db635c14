// The work of one connection thread: the set-up phase that reads the peer's first
// record and opens the other side, and the relay that copies bytes both ways until
// one side ends.  Whenever the outside side of a call ends or fails, and whenever a
// host's request is refused, the host is told why with a release record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/alarma/clavelog.h"
#include "gateway/leerconfproxy/leerconfproxy.h"

// One end of a call.  The accepted side and the side the gateway connects to use the
// same record; the connection thread owns both and closes their sockets.
struct DatosAccept {
  int32_t sock;        // -1 while there is none
  char ip[kLargoIp];   // numeric IPv4 text; empty when not available
  uint8_t esHost;      // 1: a host of the site; 0: an outside partner
};

// Which way a relay step moves bytes.
inline constexpr int kDeHostAFuera = 1;  // read from the host side, sent to the partner
inline constexpr int kDeFueraAHost = 2;  // read from the outside side, sent to the host

// Largest read of one relay step.
inline constexpr std::size_t kLargoPaquete = 5000;

// Set-up phase.  Reads the first record of `pDatosAccept`'s socket and, by its size,
// serves an outside partner's call (to a host of the listener `indice`) or a host's
// request (to the outside destination it names).  Fills `pDatosDestino` and `clave`.
// The other side's socket, or -1 (then `pDatosDestino->sock` may still hold one that
// the caller closes).
int AbrirConexion(int indice, DatosAccept* pDatosAccept, DatosAccept* pDatosDestino, ClaveLog* clave);

// One relay step: waits until either side is readable and moves one read.  1 to go
// on, 0 when the call is over.
int ManejaSocketsConnectTh(const DatosAccept* pDatosAccept, const DatosAccept* pDatosDestino,
                           const ClaveLog* clave);

// Reads once (at most kLargoPaquete bytes into `buffer`) from `desde` and sends it all
// to `hacia`.  The bytes sent, or -1 when the call is over.
int LeeryEnviarPaquete(int desde, int hacia, int direccion, const ClaveLog* clave, char* buffer);

// The journal line that opens ("Con") or closes ("Des") a relayed call, with the count
// of calls in relay; "(H)" marks the host's end.
void TrazaConexion(const char* tag, const DatosAccept* pDatosAccept, const DatosAccept* pDatosDestino,
                   int n, const ClaveLog* clave);
