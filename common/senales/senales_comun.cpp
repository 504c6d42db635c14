// What both systems share: the body of a fault handler.
#include <unistd.h>

#include <cstddef>

#include "common/senales/senales.h"

namespace mvl::senales {

namespace {

// Copies `texto` to `p` without the library's string functions; the bytes written.
std::size_t Copia(char* p, const char* texto, std::size_t max) {
  std::size_t n = 0;
  while (texto[n] != '\0' && n < max) {
    p[n] = texto[n];
    ++n;
  }
  return n;
}

}  // namespace

void SalePorFallo(int fd, int sig, const char* antes, const char* despues) {
  char texto[128];
  std::size_t n = Copia(texto, antes, 64);
  // The number's digits, at most three (signal numbers are far smaller).
  char cifras[3];
  std::size_t k = 0;
  int resto = sig < 0 ? 0 : sig;
  do {
    cifras[k++] = static_cast<char>('0' + resto % 10);
    resto /= 10;
  } while (resto > 0 && k < sizeof cifras);
  while (k > 0) texto[n++] = cifras[--k];
  n += Copia(texto + n, despues, sizeof texto - n);
  [[maybe_unused]] auto r = write(fd, texto, static_cast<unsigned>(n));
  _exit(sig);
}

}  // namespace mvl::senales
