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

bool LeeTodo(int fd, char* p, std::size_t n, off_t desde) {
  while (n > 0) {
    ssize_t r = pread(fd, p, n, desde);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
    desde += r;
  }
  return true;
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
