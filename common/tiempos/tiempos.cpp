/*
 * Reads the MVL_TIMESCALE divisor once and divides the fixed waits by it, never giving less than 1
 * ms: 60 s at scale 1000 gives 60 ms, and at scale 100000 gives 1 ms.
 */
#include "common/tiempos/tiempos.h"

#include <climits>
#include <cstdlib>

#include "common/texto/entero.h"

namespace mvl::tiempos {

int Escala() {
  static const int escala = [] {
    long v = 1;
    return mvl::texto::EnteroEstricto(getenv("MVL_TIMESCALE"), 1, INT_MAX, &v) ? static_cast<int>(v) : 1;
  }();
  return escala;
}

milliseconds Escalado(milliseconds base) {
  milliseconds m = base / Escala();
  return m.count() < 1 ? milliseconds(1) : m;
}

int EscaladoMs(milliseconds base) {
  long long ms = Escalado(base).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace mvl::tiempos
