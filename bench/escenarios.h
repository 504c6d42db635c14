// The measurements of a relay: long streams (by turns, crossing, echoed), the rate
// and latency of short calls, and the cost of many calls held at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "bench/anfitrion.h"
#include "bench/medidas.h"
#include "bench/relevos.h"

namespace banco {

// How the bytes of a stream flow (the host's modes of bench/protocolo.h):
enum class ModoCaudal {
  Turnos,  // half duplex: all host-ward, then all back (a file sent, then one fetched)
  Duplex,  // full duplex: both ways at once, each independent of the other
  Eco,     // full duplex echo: the host writes back what it reads while it reads
};

// N streams, each moving `mibPorFlujo` MiB host-ward and as many back, every byte
// checked at both ends.  The streams are set up one after another before the clock
// starts; the first set-up that fails ends the set-ups.  A run in which no byte moves
// for `sinProgreso` is ended and reported as stalled.
struct ResultadoCaudal {
  int flujos = 0;
  double mibPorFlujo = 0;
  double segundos = 0;
  double mibPorSeg = 0;        // MiB relayed per second, both ways together
  double cpuRelevoSeg = 0;     // CPU time the relay spent on it
  int fallidos = 0;            // streams that broke off, stalled or carried a wrong byte
  int erroneos = 0;            // of those, streams with a wrong byte
  bool atascado = false;       // no byte moved for `sinProgreso`
  std::string error;           // first failure, for the report
};
ResultadoCaudal MideCaudal(const Relevo& r, int flujos, double mibPorFlujo, ModoCaudal modo,
                           std::chrono::seconds sinProgreso);

// K short calls (set-up, 1 KiB each way, close) from C concurrent partners.  Once
// the relay has completed no call for `sinProgreso`, the calls not yet started are
// not tried (and count as failed).
struct ResultadoLlamadas {
  int concurrencia = 0;
  int llamadas = 0;
  int fallidas = 0;
  int erroneas = 0;            // of those, calls with a wrong byte
  std::map<std::string, int> causas;  // why calls failed
  double segundos = 0;
  double llamadasPorSeg = 0;   // completed calls per second
  double p50ms = 0, p99ms = 0, p999ms = 0, maxms = 0;  // set-up: connect .. host's first byte
  double cpuRelevoSeg = 0;
  bool atascado = false;       // the run ended with no call completed for `sinProgreso`
};
ResultadoLlamadas MideLlamadas(const Relevo& r, int llamadas, int concurrencia, std::chrono::seconds sinProgreso);

// `retenidas` calls set up and held in relay; the relay's memory, threads and
// descriptors then (against its figures at rest before, after a few calls that
// came and went); then further calls one at a time, up to `sondas`, to see which
// one is refused and how.  No more calls are tried than the descriptor limits of
// this process and of the relay admit (two descriptors a call in each).
struct ResultadoRetencion {
  int pedidas = 0;            // calls asked to hold
  int intentadas = 0;         // calls tried: fewer than asked when the limits say so
  std::string tope;           // why fewer were tried, "" when all were
  int establecidas = 0;       // calls held
  MedidaProceso reposo, cargado, despues;
  double kibPorLlamadaPss = 0, kibPorLlamadaRss = 0;
  // The calls after the held ones: number (intentadas + 1, ...) and what each got:
  // "relayed", "release 11", "closed", ...
  std::map<int, std::string> sondas;
  int primeraRechazada = 0;   // number of the first call refused; 0 when none was
  int enRelevoAlRechazar = 0; // calls in relay at that moment
  bool vueltaAReposo = false; // threads and descriptors back to rest after the calls
  int erroneas = 0;           // calls with a wrong byte
  std::string error;          // the first call that could not be held, and why
};
ResultadoRetencion MideRetencion(const Relevo& r, const Anfitrion& host, int retenidas, int sondas);

}  // namespace banco
