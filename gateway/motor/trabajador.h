// One event-loop thread and what its calls share: the loop, the journal group of its
// rounds, the reserve of relay buffers, the resolver pool, the figures of its calls.
// The accept side makes one for each loop it starts (its own included), and each
// starts the calls it accepts on itself; every call lives on one worker and is
// touched by its thread alone.
#pragma once

#include <atomic>
#include <thread>
#include <unordered_set>

#include "gateway/contadores.h"
#include "gateway/motor/anotaciones.h"
#include "gateway/motor/bucle.h"
#include "gateway/motor/bufer.h"

class LlamadaViva;
class Resolutor;

struct Trabajador {
  Bucle bucle;
  Anotaciones anotaciones{bucle};
  ReservaBuferes reserva{bucle};
  Resolutor* resolutor = nullptr;  // shared by every worker of the process
  std::unordered_set<LlamadaViva*> llamadas;  // the loop's calls (gateway/motor/llamada.h)
  // Calls on this loop, from their start to their end; other loops' accept sides read
  // it to share the calls out.
  std::atomic<int> enCurso{0};
  CifrasBucle cifras;  // written by this loop's thread alone
  std::thread hilo;
};
