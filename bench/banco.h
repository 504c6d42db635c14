// One benchmark run: which relays, which scenarios, how big, and the figures.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "bench/informe.h"

namespace banco {

struct Ajustes {
  bool rapido = false;               // seconds, to prove the harness works
  // Empty: the gateway, HAProxy and the direct connection in every scenario, and the
  // gateway with its reverse look-up in the set-up scenario (the look-up is made once
  // per call, so the set-up rate is where it shows).  Otherwise exactly these,
  // wherever they apply.
  std::vector<std::string> relevos;
  std::vector<std::string> escenarios = {"throughput", "duplex", "echo", "setup", "held"};
  std::vector<int> flujos = {1, 10, 100};
  double mib = 256;                  // each way in one stream measurement, shared by its streams
  int llamadas = 10000;              // short calls per set-up measurement (100 above the p99)
  std::vector<int> concurrencias = {20, 100};
  std::vector<int> retenidas = {500, 10000};
  int sondas = 5;                    // calls tried after the held ones
  // Each figure is the median of this many runs, the relays taking turns, so that a
  // burst of other work on the machine weighs on one run and not on one relay.
  int rondas = 5;
  // A stream run in which no byte moves this long has stalled, and is ended.
  std::chrono::seconds sinProgreso{10};
  std::map<std::string, std::string> entornoPasarela;  // further settings of the gateway
  std::string dirBin;                // where mvlproxy is
  std::string descriptores;          // what the run could do about the descriptor limit
};

// Quick mode: every scenario and every target, small enough to finish in well under a
// minute, one round.
Ajustes AjustesRapidos(Ajustes base);

// Descriptors this process needs for the run: two per held call and per probe (the
// partner's end and the host's), with room for the rest.  The relays inherit the
// limit and need as many for the same calls.
long DescriptoresNecesarios(const Ajustes& a);

// Raises this process's soft limit of open descriptors to `necesarios`, and its hard
// limit too when that is below and the process may raise it; says what it did, and
// when the limit stays below what the run needs.
std::string AmpliaDescriptores(long necesarios);

// The row of a relay from its rounds (in the order they ran): the round of median
// figure, with every other figure the median of the rounds (and "wrong" their
// total), the spread as "min" and "max", and what the other rounds noted beside its
// own note.
Fila CombinaRondas(const std::vector<Fila>& rondas);

// Runs everything; progress goes to stderr, tables and the targets to stdout.
Informe Ejecuta(const Ajustes& a);

}  // namespace banco
