#include "libmensa/ipclog.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace mensa {

namespace {
// Set and read by whichever thread is in an operation; atomic so that a sending
// thread and a polling thread never race on it (the names are string literals).
std::atomic<const char*> g_operacion{""};
}  // namespace

const char* Operacion() { return g_operacion.load(std::memory_order_acquire); }

void FijaOperacion(const char* nombre) { g_operacion.store(nombre != nullptr ? nombre : "", std::memory_order_release); }

void ErrorIpc(const char* fuente, int sinErrno, const char* formato, ...) {
  const int err = errno;
  // Error texts are one or two short lines; a longer one is cut, never overrun.
  char texto[1024];
  va_list ap;
  va_start(ap, formato);
  vsnprintf(texto, sizeof texto, formato, ap);
  va_end(ap);
  g_AlarmaFuente.store(fuente);
  errno = err;
  AlarmaErr(sinErrno, "%s", texto);
}

}  // namespace mensa
