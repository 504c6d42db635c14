#include "journal/indice.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

#include "journal/formato.h"

namespace notum {

bool EscribeTodo(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

long LeeHasta(int fd, char* p, std::size_t n, off_t desde) {
  std::size_t hecho = 0;
  while (hecho < n) {
    ssize_t r = pread(fd, p + hecho, n - hecho, desde + static_cast<off_t>(hecho));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    hecho += static_cast<std::size_t>(r);
  }
  return static_cast<long>(hecho);
}

bool LeeTodo(int fd, char* p, std::size_t n, off_t desde) {
  return LeeHasta(fd, p, n, desde) == static_cast<long>(n);
}

off_t RehaceIndice(int fdDiario, off_t tamDiario, int fdIndice) {
  if (ftruncate(fdIndice, 0) != 0) return -1;
  diario::Reindexa reindexa;
  std::string registros;
  char bloque[65536];
  off_t escrito = 0;
  for (off_t pos = 0; pos < tamDiario;) {
    const std::size_t n = static_cast<std::size_t>(std::min<off_t>(sizeof bloque, tamDiario - pos));
    if (!LeeTodo(fdDiario, bloque, n, pos)) return -1;
    reindexa.Anade(std::string_view(bloque, n), registros);
    pos += static_cast<off_t>(n);
    if (!EscribeTodo(fdIndice, registros.data(), registros.size())) return -1;
    escrito += static_cast<off_t>(registros.size());
    registros.clear();
  }
  return escrito;
}

}  // namespace notum
