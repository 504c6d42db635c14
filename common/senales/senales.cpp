// Signals on Linux: a thread waits for the stop signals with sigwait; fault signals
// get an asynchronous handler.
#include "common/senales/senales.h"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace mvl::senales {

namespace {

sigset_t Conjunto(std::initializer_list<int> senales) {
  sigset_t c;
  sigemptyset(&c);
  for (int sig : senales) sigaddset(&c, sig);
  return c;
}

void EsperaTh(sigset_t senales, void (*atiende)(int)) {
  for (;;) {
    int sig = 0;
    // Only a bad set fails, and it would fail for ever: nothing left to wait for.
    if (sigwait(&senales, &sig) != 0) return;
    atiende(sig);
  }
}

}  // namespace

void Bloquea(std::initializer_list<int> senales) {
  const sigset_t c = Conjunto(senales);
  pthread_sigmask(SIG_BLOCK, &c, nullptr);
}

std::string EsperaEnHilo(std::initializer_list<int> senales, void (*atiende)(int)) {
  const sigset_t c = Conjunto(senales);
  pthread_sigmask(SIG_BLOCK, &c, nullptr);
  try {
    std::thread(EsperaTh, c, atiende).detach();
  } catch (const std::system_error& e) {
    pthread_sigmask(SIG_UNBLOCK, &c, nullptr);
    return e.what();
  }
  return {};
}

bool LanzaSinSenales(std::function<void()> cuerpo) {
  sigset_t todas;
  sigset_t antes;
  sigfillset(&todas);
  if (pthread_sigmask(SIG_BLOCK, &todas, &antes) != 0) return false;
  bool lanzado = true;
  try {
    std::thread(std::move(cuerpo)).detach();
  } catch (const std::system_error&) {
    lanzado = false;
  }
  pthread_sigmask(SIG_SETMASK, &antes, nullptr);
  return lanzado;
}

bool AtiendeFork(void (*antes)(), void (*padre)(), void (*hijo)()) { return pthread_atfork(antes, padre, hijo) == 0; }

void InstalaFallos(std::initializer_list<int> senales, void (*manejador)(int)) {
  for (int sig : senales) {
    struct sigaction sa {};
    sa.sa_handler = manejador;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
}

}  // namespace mvl::senales
