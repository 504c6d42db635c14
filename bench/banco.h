// One benchmark run: which relays, which scenarios, how big, and the figures.
#pragma once

#include <string>
#include <vector>

#include "bench/informe.h"

namespace banco {

struct Ajustes {
  bool rapido = false;               // seconds, to prove the harness works
  std::vector<std::string> relevos;  // empty: all known
  std::vector<std::string> escenarios = {"throughput", "duplex", "setup", "concurrency"};
  std::vector<int> flujos = {1, 10, 100};
  double mib = 32;                   // per stream, each way
  int llamadas = 5000;               // short calls per concurrency level
  std::vector<int> concurrencias = {20, 100};
  int retenidas = 500;
  int sondas = 5;                    // calls tried after the held ones
  // Each figure is the median of this many runs, the relays taking turns, so that a
  // burst of other work on the machine weighs on one run and not on one relay.
  int rondas = 3;
  std::string dirBin;                // where mvlproxy is
};

// Quick mode: the same scenarios, small enough to finish in seconds.
Ajustes AjustesRapidos(Ajustes base);

// Runs everything; progress goes to stderr, tables to stdout.
Informe Ejecuta(const Ajustes& a);

}  // namespace banco
