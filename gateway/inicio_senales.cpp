// The gateway's signals.  Stop signals and SIGHUP are taken by a thread of their own,
// where the journal, syslog, locks and the configuration reader may be used; fault
// signals end the process at once from an asynchronous handler, which may only use
// async-signal-safe calls.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "common/alarma/alarma.h"
#include "common/alarma/registraevento.h"
#include "gateway/inicio.h"
#include "gateway/recarga.h"

namespace {

// In the order they are installed.
constexpr int kSenales[] = {SIGFPE, SIGILL, SIGINT, SIGABRT, SIGSEGV, SIGTERM};

bool EsSenalParada(int sig) { return sig == SIGINT || sig == SIGTERM; }

std::atomic<void (*)(int)> g_manejador{nullptr};
std::atomic<void (*)()> g_desvioTerminacion{nullptr};
std::mutex g_mtxHiloSenales;
bool g_bHiloSenales = false;  // under g_mtxHiloSenales

// Writes the decimal digits of `n` (0..999) at `p`; returns the number written.
size_t EscribeNumero(char* p, int n) {
  char cifras[3];
  size_t k = 0;
  do {
    cifras[k++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0 && k < sizeof cifras);
  for (size_t i = 0; i < k; ++i) p[i] = cifras[k - 1 - i];
  return k;
}

// The fault handler: nothing here may allocate, lock or buffer.  The journal is not
// written from here (its library locks and keeps an index), so the text goes to
// stderr, beside the level log of the console program.
void SenalFatal(int sig) {
  static constexpr char kAntes[] = "Recibida señal (sig=";
  static constexpr char kDespues[] = "). Se detiene Morvale/PX\n";
  char texto[sizeof kAntes + sizeof kDespues + 3];
  size_t n = 0;
  for (size_t i = 0; i + 1 < sizeof kAntes; ++i) texto[n++] = kAntes[i];
  n += EscribeNumero(texto + n, sig);
  for (size_t i = 0; i + 1 < sizeof kDespues; ++i) texto[n++] = kDespues[i];
  ssize_t r = write(STDERR_FILENO, texto, n);
  (void)r;
  _exit(sig);
}

void EsperaSenalesTh(sigset_t parada) {
  for (;;) {
    int sig = 0;
    if (sigwait(&parada, &sig) != 0) continue;
    if (sig == SIGHUP) {
      RecargaCfg();
      continue;
    }
    void (*desvio)() = g_desvioTerminacion.load();
    if (sig == SIGTERM && desvio != nullptr) {
      desvio();
      continue;
    }
    void (*manejador)(int) = g_manejador.load();
    if (manejador != nullptr) manejador(sig);
  }
}

// The signals the waiting thread takes: the stop signals and SIGHUP, the operator's
// "read the configuration again".
sigset_t SenalesParada() {
  sigset_t parada;
  sigemptyset(&parada);
  for (int sig : kSenales) {
    if (EsSenalParada(sig)) sigaddset(&parada, sig);
  }
  sigaddset(&parada, SIGHUP);
  return parada;
}

// Starts the waiting thread once.  When it cannot start, the stop signals are
// unblocked again, so that they still end the process instead of being held forever.
void ArrancaHiloSenales(const sigset_t& parada) {
  std::lock_guard<std::mutex> lock(g_mtxHiloSenales);
  if (g_bHiloSenales) return;
  try {
    std::thread(EsperaSenalesTh, parada).detach();
    g_bHiloSenales = true;
  } catch (const std::system_error& e) {
    pthread_sigmask(SIG_UNBLOCK, &parada, nullptr);
    Alarma(1, "[InstalaSenales] no se puede esperar las senales de parada: %s\n", e.what());
  }
}

}  // namespace

void InstalaSenales(void (*handler)(int)) {
  g_manejador.store(handler);
  sigset_t parada = SenalesParada();
  pthread_sigmask(SIG_BLOCK, &parada, nullptr);
  for (int sig : kSenales) {
    if (EsSenalParada(sig)) continue;
    struct sigaction sa {};
    sa.sa_handler = SenalFatal;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
  ArrancaHiloSenales(parada);
}

void DesviaSenalTerminacion(void (*desvio)()) { g_desvioTerminacion.store(desvio); }

void SenalRecibida(int sig) {
  RegistraEventoF(nullptr, "Recibida señal (sig=%d). Se detiene Morvale/PX", sig);
  xEndProxy();
  // _exit, not exit: connection threads keep running while exit() would destroy
  // what they use; the streams are flushed by hand instead.
  fflush(nullptr);
  _exit(sig);
}
