// The gateway's performance targets, judged from the figures of one run: each
// target's figure, the figure of the relay it is set against, the ratio and whether
// it is met.  A low figure is a verdict here, never a failure of the run.
#pragma once

#include <vector>

#include "bench/informe.h"

namespace banco {

// What the run measured, so that every target it could judge has its row.
struct ObjetivosDe {
  std::vector<int> flujos;          // stream counts of the stream scenarios
  std::vector<int> concurrencias;   // partners of the set-up scenario
  std::vector<int> retenidas;       // calls held
};

// Every target, in the order of the list they come from, for the scenarios of `que`;
// a target whose scenario did not run, or whose relays were not measured, is kept
// with the verdict "no figure".
std::vector<Objetivo> Objetivos(const Informe& inf, const ObjetivosDe& que);

}  // namespace banco
