// The gateway's memory after a burst of stuck calls: calls set up whose host never
// reads while the partner sends, so that each one holds a full relay block, then all
// ended at once.  Resident memory at rest, with the calls stuck, right after they
// ended, and once the loops had time to give back the blocks no call took since.  A
// figure, never a verdict.
#pragma once

#include <cstdio>
#include <string>

#include "bench/medidas.h"

namespace banco {

struct AjustesRafaga {
  int llamadas = 2000;
  std::string dirBin;  // where mvlproxy is
};

struct ResultadoRafaga {
  int atascadas = 0;          // calls that were stuck with the gateway's block full
  MedidaProceso reposo, cargado, terminadas, despues;
  double segundosDespues = 0; // from the calls' end to the last figure
  std::string error;          // the gateway could not start, or calls could not be set up
};

ResultadoRafaga MideRafaga(const AjustesRafaga& a, FILE* progreso);

std::string DescribeRafaga(const ResultadoRafaga& r);

}  // namespace banco
