// mvlproxy: the gateway as a console program.  Takes no arguments; the settings come
// from the environment and the files of the working directory.
#include <cstdio>

#include "gateway/estado.h"
#include "gateway/inicio.h"
#include "gateway/proxy.h"

int main(int, char** argv) {
  const char* programa = argv[0] != nullptr ? argv[0] : "";
  fprintf(stderr, "%s V%d R%d - %s\n", programa, kVersion, kRelease, kFechaVersion);
  if (IniciaProxy(nullptr) != 1) return -1;
  return ProxyTh();
}
