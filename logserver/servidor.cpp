// The log server's process: settings, signals, its queue and the loop that serves
// the product's consoles one request at a time.
//
// Stop signals (INT, TERM) are taken by a thread of their own.  The IPC library is
// used by the main thread alone, so that thread does not end the server under the
// loop's feet: it records the signal and wakes the loop with an empty message
// through the server's own queue; the loop then ends as for any other reason.  A
// loop that does not come back in time (a console that does not read its answer)
// is ended by the signal thread.  Fault signals end the process at once from a
// handler that only uses async-signal-safe calls.
#include "logserver/servidor.h"

#include <signal.h>
#include <sys/socket.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/alarma/alarma.h"
#include "common/senales/senales.h"
#include "common/tiempos/tiempos.h"
#include "libmensa/mvlipc.h"
#include "logserver/consultas.h"
#include "logserver/tramapar.h"

namespace bitasrv {

namespace {

// The sender of the wake-up message: a type the queue accepts, never instance 0 (a
// server whose connection ends is reported as down).
constexpr int32_t kTipoDespertador = 'U';
constexpr int kMsgVacio = 0;

std::atomic<int> g_senal{0};
std::atomic<int> g_puertoCola{-1};  // known once the queue exists
std::atomic<int> g_fdNivel{STDERR_FILENO};

[[noreturn]] void Fin(int estado) {
  Alarma(1, "quit(%d)\n", estado);
  RemoveMsgQueue();
  exit(estado);
}

// Async-signal-safe: the line has no time head, which would need localtime.
void SenalFatal(int sig) { mvl::senales::SalePorFallo(g_fdNivel.load(), sig, "quit(", ")\n"); }

void DespiertaBucle() {
  int puerto = g_puertoCola.load();
  if (puerto < 0) return;  // the loop has not started: it looks at the signal first
  int fd = par::ConectaCola("127.0.0.1", static_cast<uint16_t>(puerto));
  if (fd < 0) return;
  // This connection ends with a reset, whoever closes first (this thread, or the
  // process exit that the frame brings about): an orderly close that left the
  // server's end second to close would leave a TIME_WAIT on the queue's port, which
  // keeps a restarted server from binding it for a minute.  The frame, sent before
  // the reset, is still read.
  linger sinEspera{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &sinEspera, sizeof sinEspera);
  par::Envia(fd, par::CodificaTrama(kMsgVacio, kTipoDespertador, static_cast<int32_t>(getpid()), nullptr, 0));
  close(fd);
}

// A stop signal, on the thread that waits for them: the loop is told and woken, and
// given its grace to finish the request it serves.
void AtiendeParada(int sig) {
  g_senal.store(sig);
  DespiertaBucle();
  std::this_thread::sleep_for(mvl::tiempos::Escalado(mvl::tiempos::kGraciaParadaBitasrv));
  Alarma(1, "quit(%d)\n", sig);
  fflush(nullptr);
  _exit(sig);
}

void InstalaSenales() {
  for (int sig : {SIGABRT, SIGFPE, SIGILL, SIGSEGV}) {
    struct sigaction sa {};
    sa.sa_handler = SenalFatal;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
  sigset_t parada;
  sigemptyset(&parada);
  sigaddset(&parada, SIGINT);
  sigaddset(&parada, SIGTERM);
  // Unblocked again when the thread cannot start, the stop signals still end the process.
  const std::string error = mvl::senales::EsperaEnHilo(parada, AtiendeParada);
  if (!error.empty()) Alarma(1, "[InstalaSenales] no se pueden esperar las senales de parada: %s\n", error.c_str());
}

void Atiende(const unsigned char* carga, int n, const IpcClientId& remitente, const Entorno& entorno) {
  AtiendePeticion(carga, static_cast<std::size_t>(n), entorno, [&remitente](const std::string& m) {
    return SendMsgQueue(kMsgLeerLogPasarelas, m.data(), static_cast<int>(m.size()), remitente);
  });
}

}  // namespace

int Ejecuta(const char* programa) {
  AlarmaCfg* log = AlarmaInit(NivelLog(), kFicheroNivel);
  if (log->fp != nullptr) g_fdNivel.store(fileno(log->fp));
  Alarma(1, "%s V%d R%d %s\n", programa, kVersion, kRelease, kFechaVersion);
  IPC_Init();
  IPC_SetLog(log);
  InstalaSenales();

  const int base = BaseClaves();
  const int tipo = TipoCola(base, kFicheroCfg);
  Alarma(1, "Puerto BITASRV: %d (%d:%d)\n", base + tipo, base, tipo);
  const IpcClientId propia{tipo, 0};
  if (CreateMsgQueue(propia) < 0) Fin(kSalidaSinCola);
  g_puertoCola.store(static_cast<int>(static_cast<uint16_t>(static_cast<uint32_t>(base) + static_cast<uint32_t>(tipo))));

  const Entorno entorno{FuenteEstadoSistema()};
  static unsigned char carga[kMaxMensaje];
  for (;;) {
    if (int sig = g_senal.load()) Fin(sig);
    uint16_t msgId = 0;
    IpcClientId id = propia;
    int n = ReceiveMsgQueue(&msgId, carga, sizeof carga, &id, 0);
    if (int sig = g_senal.load()) Fin(sig);
    if (n < 0) Fin(0);
    switch (msgId) {
      case kMsgVacio:
        break;
      case kMsgStop:
        Alarma(1, "[RcvIpc][Sgn Stop]\n");
        Fin(0);
      case kMsgLeerLogPasarelas:
        Atiende(carga, n, id, entorno);
        break;
      default:
        Alarma(1, "[RcvIpc][SgnId %d]:desconocida\n", msgId);
        break;
    }
  }
}

}  // namespace bitasrv
