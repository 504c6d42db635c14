#include "fuzz/comun.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/alarma/alarma.h"
#include "journal/notum.h"

namespace fuzz {

namespace {
// The journal is rotated past this size: a long fuzzing run keeps two small files.
constexpr long kRotacionDiario = 1 << 20;

std::string g_dir;

void Limpia() {
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
}
}  // namespace

void Prepara() {
  static bool hecho = false;
  if (hecho) return;
  hecho = true;
  // In memory when the machine has a tmpfs there: every input is a file write.
  char plantilla[] = "/dev/shm/mvlfuzzXXXXXX";
  char alternativa[] = "/tmp/mvlfuzzXXXXXX";
  char* dir = mkdtemp(plantilla);
  if (dir == nullptr) dir = mkdtemp(alternativa);
  if (dir == nullptr || chdir(dir) != 0) abort();
  g_dir = dir;
  atexit(Limpia);
  AlarmaInit(0, nullptr);
  LogTamanoRotacion(kRotacionDiario);
}

void EscribeEntrada(const char* nombre, const uint8_t* datos, std::size_t n) {
  FILE* f = fopen(nombre, "wb");
  if (f == nullptr) abort();
  if (n > 0 && fwrite(datos, 1, n, f) != n) abort();
  fclose(f);
}

bool ParConEntrada(const uint8_t* datos, std::size_t n, int* lector, int* escritor) {
  int par[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, par) != 0) abort();
  std::size_t hecho = 0;
  while (hecho < n) {
    const ssize_t w = send(par[1], datos + hecho, n - hecho, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w <= 0) {
      close(par[0]);
      close(par[1]);
      return false;
    }
    hecho += static_cast<std::size_t>(w);
  }
  shutdown(par[1], SHUT_WR);
  *lector = par[0];
  *escritor = par[1];
  return true;
}

}  // namespace fuzz
