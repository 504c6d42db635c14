// A child for the process tests.  It writes to the file named by PRUEBA_SALIDA what
// it found at its start (working directory, session, standard streams, descriptor 3,
// the variable PRUEBA_VAR), then waits to be killed, or ends with PRUEBA_SALIR.
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <limits.h>
#include <string>
#include <unistd.h>

namespace {
std::string Destino(int fd) {
  char buf[PATH_MAX];
  ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "-";
}
}  // namespace

int main() {
  const char* salida = getenv("PRUEBA_SALIDA");
  if (salida == nullptr) return 2;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
  const char* var = getenv("PRUEBA_VAR");
  std::string texto = std::string("cwd ") + cwd + "\n" +
                      "sesion " + (getsid(0) == getpid() ? "propia" : "heredada") + "\n" +
                      "fd0 " + Destino(0) + "\nfd1 " + Destino(1) + "\nfd2 " + Destino(2) + "\n" +
                      "fd3 " + (fcntl(3, F_GETFD) < 0 ? "cerrado" : "abierto") + "\n" +
                      "var " + (var != nullptr ? var : "-") + "\n";
  // Written whole under a temporary name, so that the test sees all of it or nothing.
  std::string tmp = std::string(salida) + ".tmp";
  if (FILE* f = fopen(tmp.c_str(), "w")) {
    fputs(texto.c_str(), f);
    fclose(f);
    rename(tmp.c_str(), salida);
  }
  if (const char* s = getenv("PRUEBA_SALIR")) return atoi(s);
  for (;;) pause();
}
