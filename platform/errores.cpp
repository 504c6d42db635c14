#include "platform/errores.h"

#include <cstring>
#include <netdb.h>

namespace {
// One buffer per thread: the event loops, the resolver threads and the watcher ask
// for texts at the same time.
thread_local char t_textoError[1024];

void CopiaSinSaltos(const char* texto) {
  size_t i = 0;
  for (; texto[i] != '\0' && i + 1 < sizeof t_textoError; ++i) {
    char c = texto[i];
    t_textoError[i] = (c == '\n' || c == '\r') ? ' ' : c;
  }
  t_textoError[i] = '\0';
}
}  // namespace

const char* TextoErrorSistema(int codigo) {
  if (codigo < 0) {
    CopiaSinSaltos(gai_strerror(codigo));
  } else {
    char buf[512];
    CopiaSinSaltos(strerror_r(codigo, buf, sizeof buf));
  }
  return t_textoError;
}
