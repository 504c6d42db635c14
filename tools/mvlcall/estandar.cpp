// Standard input and output on Linux: descriptors that poll() waits on as they are.
#include "tools/mvlcall/estandar.h"

#include <unistd.h>

#include <cerrno>

namespace extremo {

EntradaEstandar::EntradaEstandar() : fd_(STDIN_FILENO) {}

EntradaEstandar::~EntradaEstandar() = default;

ssize_t EntradaEstandar::Lee(void* buf, std::size_t n) {
  for (;;) {
    const ssize_t r = read(STDIN_FILENO, buf, n);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

ssize_t EscribeSalida(const void* p, std::size_t n) {
  for (;;) {
    const ssize_t r = write(STDOUT_FILENO, p, n);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

}  // namespace extremo
