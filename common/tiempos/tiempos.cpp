#include "common/tiempos/tiempos.h"

#include <climits>
#include <cstdlib>

namespace mvl::tiempos {

int Escala() {
  static const int escala = [] {
    const char* s = getenv("MVL_TIMESCALE");
    if (s == nullptr) return 1;
    char* fin = nullptr;
    long v = strtol(s, &fin, 10);
    if (fin == s || *fin != '\0' || v < 1 || v > INT_MAX) return 1;
    return static_cast<int>(v);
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
