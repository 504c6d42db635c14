#include "common/senales/senales.h"

#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <system_error>
#include <thread>

namespace mvl::senales {

namespace {

void EsperaTh(sigset_t senales, void (*atiende)(int)) {
  for (;;) {
    int sig = 0;
    // Only a bad set fails, and it would fail for ever: nothing left to wait for.
    if (sigwait(&senales, &sig) != 0) return;
    atiende(sig);
  }
}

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

std::string EsperaEnHilo(const sigset_t& senales, void (*atiende)(int)) {
  pthread_sigmask(SIG_BLOCK, &senales, nullptr);
  try {
    std::thread(EsperaTh, senales, atiende).detach();
  } catch (const std::system_error& e) {
    pthread_sigmask(SIG_UNBLOCK, &senales, nullptr);
    return e.what();
  }
  return {};
}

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
  [[maybe_unused]] ssize_t r = write(fd, texto, n);
  _exit(sig);
}

}  // namespace mvl::senales
