// A call, from the accepted connection to both sockets closed, as a state machine on
// one event loop.
//
//   first byte (60 s) -> rest of the first record (60 s a piece) -> validation ->
//   [name look-up] -> connect to the other side -> first record passed on ->
//   relay -> drain (last bytes and the release record, at most the drain time) -> end
//
// The set-up phase reads the peer's first record and, from its size, serves an outside
// partner's call (to a host of the listener's route) or a host's request (to the
// outside destination it names).  The relay moves bytes both ways through a buffer
// per direction, serving both directions in every turn and reading a side only while
// the other side's buffer has room, so no call holds its loop and no direction starves
// the other.  When a side ends or fails, what was already read from it is delivered
// to the other side before the release record the journal reports; the call then ends
// once every byte has gone, or after the drain time when a receiver does not read.
//
// Whenever the outside side of a call ends or fails, and whenever a host's request is
// refused, the host is told why with a release record.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/alarma/clavelog.h"
#include "gateway/configuracion.h"
#include "gateway/estado.h"
#include "gateway/leerconfproxy/leerconfproxy.h"
#include "gateway/motor/trabajador.h"

// One end of a call.  The accepted side and the side the gateway connects to use the
// same record; the call owns both and closes their sockets.
struct DatosAccept {
  int32_t sock;        // -1 while there is none
  char ip[kLargoIp];   // numeric IPv4 text; empty when not available
  uint8_t esHost;      // 1: a host of the site; 0: an outside partner
};

// What the accept side hands to a loop for each call it took: the accepted socket
// (non-blocking), the caller's address text, the listener's position in the
// configuration and its label slot in the figures (gateway/contadores.h), that
// configuration, and the call's place in the set-up phase.  From a trusted balancer
// (`cabeceraProxy`) the address is the balancer's and no place is taken until the
// call's PROXY header has said whose call it is.
struct LlamadaEntrante {
  int sock;
  char ip[kLargoIp];
  int indice;
  int ranura = 0;
  bool cabeceraProxy = false;
  PConfiguracion cfg;
  FichaApertura ficha;
  std::chrono::steady_clock::time_point aceptada = std::chrono::steady_clock::now();  // off the listener
};

// A call as its loop knows it beyond the call's own events: each worker holds its
// live calls (Trabajador::llamadas), for a stop of the gateway to reach them.
class LlamadaViva {
 public:
  // The gateway stops (DetieneLlamadas): the call ends now, each host told why,
  // unless it waits on a look-up, a connect or its journal lines; then it ends when
  // that answer comes.  Loop thread.
  virtual void Detiene() = 0;

 protected:
  virtual ~LlamadaViva() = default;
};

// Starts a call on `t`; runs on t's thread.  The call gives its place in the set-up
// phase back when that phase ends.  A call from a trusted balancer first reads its
// PROXY header, then meets the rules a caller meets at the accept side
// (gateway/admision.h) as the caller the header names.
void EmpiezaLlamada(Trabajador& t, LlamadaEntrante entrante);

// The calls alive in this process: from their start until their last journal lines
// are written and their sockets closed.
int LlamadasVivas();
// Any thread: waits until no call is alive or `hasta` passes; true when none is.
bool EsperaSinLlamadas(std::chrono::steady_clock::time_point hasta);

// Any thread: the gateway stops.  From now on every call ends as soon as it can (a
// call in relay with release record 6 to its host, after the bytes already read), and
// the last bytes of a call wait at most `plazoVaciado` for a receiver.
void DetieneLlamadas(std::chrono::milliseconds plazoVaciado);
// Loop thread of `t`, after DetieneLlamadas: ends t's calls now.
void DetieneLlamadasDe(Trabajador& t);

// The journal line that opens ("Con") or closes ("Des") a relayed call, with the count
// of calls in relay; "(H)" marks the host's end.
std::string LineaTraza(const char* tag, const DatosAccept* pDatosAccept, const DatosAccept* pDatosDestino, int n,
                       const ClaveLog* clave);
