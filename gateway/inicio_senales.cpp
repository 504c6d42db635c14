// The gateway's signals.  Stop signals, the reload signal and the reopen signal
// (SIGHUP and SIGUSR1; on Windows Ctrl-Break or the process's named events) are
// taken by a thread of their own, where the journal, syslog, locks and the
// configuration reader may be used; fault signals end the process at once from an
// asynchronous handler, which may only use async-signal-safe calls.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <unistd.h>

#include "common/alarma/alarma.h"
#include "common/senales/senales.h"
#include "events/registraevento.h"
#include "gateway/inicio.h"
#include "gateway/proxy.h"
#include "gateway/recarga.h"
#include "journal/notum.h"
#include "syslog/syslog_cliente.h"

namespace {

std::atomic<void (*)(int)> g_manejador{nullptr};
std::atomic<void (*)()> g_desvioTerminacion{nullptr};
std::mutex g_mtxHiloSenales;
bool g_bHiloSenales = false;  // under g_mtxHiloSenales

// The fault handler: nothing here may allocate, lock or buffer.  The journal is not
// written from here (its library locks and keeps an index), so the text goes to
// stderr, beside the level log of the console program.
void SenalFatal(int sig) {
  mvl::senales::SalePorFallo(STDERR_FILENO, sig, "Recibida señal (sig=", "). Se detiene Morvale/PX\n");
}

// The reopen signal (SIGUSR1), after a rotation (logrotate's `create`): the level
// log, the syslog copy and the journal with its index are opened again by their
// names.
void ReabreFicheros() {
  const int log = AlarmaReabre();
  const int syslog = SyslogReabre();
  const int diario = LogReabre();
  Alarma(1, "[ReabreFicheros][SIGUSR1]: log rc=%d, syslog rc=%d, diario rc=%d\n", log, syslog, diario);
}

// What the waiting thread does with each signal it takes.
void AtiendeSenal(int sig) {
  if (sig == mvl::senales::kSenalRecarga) {
    RecargaCfg();
    return;
  }
  if (sig == mvl::senales::kSenalReabre) {
    ReabreFicheros();
    return;
  }
  void (*desvio)() = g_desvioTerminacion.load();
  if (sig == SIGTERM && desvio != nullptr) {
    desvio();
    return;
  }
  void (*manejador)(int) = g_manejador.load();
  if (manejador != nullptr) manejador(sig);
}

// The signals the waiting thread takes: the stop signals, the operator's "read the
// configuration again" and "open the logs again".
constexpr std::initializer_list<int> kSenalesHilo = {SIGINT, SIGTERM, mvl::senales::kSenalRecarga,
                                                     mvl::senales::kSenalReabre};

// Starts the waiting thread once; the signals stay blocked for every thread after.
void ArrancaHiloSenales() {
  std::lock_guard<std::mutex> lock(g_mtxHiloSenales);
  if (g_bHiloSenales) {
    mvl::senales::Bloquea(kSenalesHilo);
    return;
  }
  const std::string error = mvl::senales::EsperaEnHilo(kSenalesHilo, AtiendeSenal);
  g_bHiloSenales = error.empty();
  if (!g_bHiloSenales) Alarma(1, "[InstalaSenales] no se puede esperar las senales de parada: %s\n", error.c_str());
}

}  // namespace

void InstalaSenales(void (*handler)(int)) {
  g_manejador.store(handler);
  mvl::senales::InstalaFallos({SIGFPE, SIGILL, SIGABRT, SIGSEGV}, SenalFatal);
  ArrancaHiloSenales();
}

void DesviaSenalTerminacion(void (*desvio)()) { g_desvioTerminacion.store(desvio); }

void SenalRecibida(int sig) {
  RegistraEventoF(nullptr, "Recibida señal (sig=%d). Se detiene Morvale/PX", sig);
  // The calls end first, each host told why.
  DetienePasarela();
  xEndProxy();
  // _exit, not exit: the event loops and the resolver threads keep running while
  // exit() would destroy what they use; the streams are flushed by hand instead.
  fflush(nullptr);
  _exit(sig);
}
