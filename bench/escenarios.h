// The three measurements of a relay: throughput of long streams, the rate and
// latency of short calls, and the cost of many calls held at once.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "bench/anfitrion.h"
#include "bench/medidas.h"
#include "bench/relevos.h"

namespace banco {

// N streams, each moving `mib` MiB host-ward and `mib` MiB back, every byte checked:
// by turns (all host-ward, then all back: a file sent, then one fetched) or, with
// `eco`, echoed while it flows (both directions at once).
struct ResultadoCaudal {
  int flujos = 0;
  double mib = 0;
  double segundos = 0;
  double mibPorSeg = 0;        // MiB relayed per second, both ways together
  double cpuRelevoSeg = 0;     // CPU time the relay spent on it
  int fallidos = 0;            // streams that broke off or carried a wrong byte
  std::string error;           // first failure, for the report
};
ResultadoCaudal MideCaudal(const Relevo& r, int flujos, double mib, bool eco = false);

// K short calls (set-up, 1 KiB each way, close) from C concurrent partners.
struct ResultadoLlamadas {
  int concurrencia = 0;
  int llamadas = 0;
  int fallidas = 0;
  std::map<std::string, int> causas;  // why calls failed
  double segundos = 0;
  double llamadasPorSeg = 0;   // completed calls per second
  double p50ms = 0, p99ms = 0, p999ms = 0, maxms = 0;  // set-up: connect .. host's first byte
  double cpuRelevoSeg = 0;
};
ResultadoLlamadas MideLlamadas(const Relevo& r, int llamadas, int concurrencia);

// `retenidas` calls set up and held in relay; the relay's memory, threads and
// descriptors then (against the idle figures before); then further calls one at a
// time, up to `sondas`, to see which one is refused and how.
struct ResultadoRetencion {
  int retenidas = 0;
  int establecidas = 0;
  MedidaProceso reposo, cargado, despues;
  double kibPorLlamadaPss = 0, kibPorLlamadaRss = 0;
  // The calls after the held ones: number (retenidas + 1, ...) and what each got:
  // "relayed", "release 11", "closed", ...
  std::map<int, std::string> sondas;
  int primeraRechazada = 0;   // number of the first call refused; 0 when none was
  int enRelevoAlRechazar = 0; // calls in relay at that moment
  bool vueltaAReposo = false; // threads and descriptors back to idle after the calls
  std::string error;
};
ResultadoRetencion MideRetencion(const Relevo& r, const Anfitrion& host, int retenidas, int sondas);

}  // namespace banco
