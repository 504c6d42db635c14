// The log server's process: settings, signals, its queue and the loop that serves the
// product's consoles.
//
// No console holds the server for the others.  Each answer is worked out a turn at
// a time and sent a message at a time (logserver/contestacion.h): every console with
// work gets a short turn in each round, a long journal scan included, and a message
// goes out only when its connection has room for it, so a console that reads slowly
// waits alone.  One that leaves a message without room for as long as a queue gives
// a peer to take a frame loses its answer and its connection.  A console's requests
// are answered one after another, in the order they came.
//
// Stop signals (INT, TERM) are taken by a thread of their own.  The IPC library is
// used by the main thread alone, so that thread does not end the server under the
// loop's feet: it records the signal and wakes the loop with an empty message
// through the server's own queue; the loop then finishes the answers it is sending
// and ends as for any other reason.  A loop that does not end in time is ended by
// the signal thread.  Fault signals end the process at once from a handler that only
// uses async-signal-safe calls.
#include "logserver/servidor.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <memory>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/alarma/alarma.h"
#include "common/senales/senales.h"
#include "common/sockets/sockets.h"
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
  sockets::PonLinger(fd, true, 0);
  par::Envia(fd, par::CodificaTrama(kMsgVacio, kTipoDespertador, static_cast<int32_t>(getpid()), nullptr, 0));
  sockets::Cierra(fd);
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
  mvl::senales::InstalaFallos({SIGABRT, SIGFPE, SIGILL, SIGSEGV}, SenalFatal);
  // Unblocked again when the thread cannot start, the stop signals still end the process.
  const std::string error = mvl::senales::EsperaEnHilo({SIGINT, SIGTERM}, AtiendeParada);
  if (!error.empty()) Alarma(1, "[InstalaSenales] no se pueden esperar las senales de parada: %s\n", error.c_str());
}

using Reloj = std::chrono::steady_clock;

// A console's turn in each round of the loop: what another console waits at most for
// each console with a journal scan in progress.
constexpr std::chrono::microseconds kTurno{5000};
// While every answer waits for room on its connection (a queue's connection tells
// its readiness to write to no one else) or for an index being rebuilt, the loop
// looks again this often.
constexpr int kPasoSitioMs = 20;
// Messages taken off the queue before a round of turns.
constexpr int kRafaga = 64;
// Requests a console may have waiting behind the one being answered; a console that
// sends more without reading its answers loses the rest.
constexpr std::size_t kMaxPendientes = 16;

// A console: its requests in order of arrival, the answer it is being sent, and
// since when that answer's next message has waited for room.
struct Consola {
  IpcClientId id{};
  std::deque<std::string> pendientes;
  std::unique_ptr<Mensajero> enCurso;
  bool esperaSitio = false;
  int qid = -1;  // its connection, while it waits for room
  Reloj::time_point desde{};
};

class Bucle {
 public:
  explicit Bucle(Entorno entorno) : entorno_(std::move(entorno)) {}

  void Recibe(const IpcClientId& id, const unsigned char* carga, int n) {
    Consola& c = DeConsola(id);
    if (c.pendientes.size() >= kMaxPendientes) {
      Alarma(1, "[RcvIpc][%d:%d] %zu peticiones pendientes: se descarta\n", id.type, id.instance,
             c.pendientes.size());
      return;
    }
    c.pendientes.emplace_back(reinterpret_cast<const char*>(carga),
                              std::min(static_cast<std::size_t>(n), kLargoPeticion));
  }

  // How long the next wait for messages may take: none while a console has work a
  // turn can do, a short step while answers wait for room or for an index being
  // rebuilt, else without limit.
  int Espera() const {
    bool esperan = false;
    for (const auto& c : consolas_) {
      if (!c->esperaSitio && !(c->enCurso && c->enCurso->Esperando())) return 0;
      esperan = true;
    }
    return esperan ? kPasoSitioMs : -1;
  }

  // One turn for each console.
  void Ronda() {
    std::erase_if(consolas_, [this](const std::unique_ptr<Consola>& c) { return !Turno(*c); });
  }

  // After a stop signal: the answers being sent are finished, no other request is
  // taken up.  True once none is left.
  bool Termina() {
    for (auto& c : consolas_) c->pendientes.clear();
    std::erase_if(consolas_, [](const std::unique_ptr<Consola>& c) { return !c->enCurso; });
    return consolas_.empty();
  }

 private:
  Consola& DeConsola(const IpcClientId& id) {
    for (auto& c : consolas_) {
      if (c->id.type == id.type && c->id.instance == id.instance) return *c;
    }
    consolas_.push_back(std::make_unique<Consola>());
    consolas_.back()->id = id;
    return *consolas_.back();
  }

  // Works on the console's answers until its turn is spent, its next message waits
  // for room, or it has nothing left; false when the console is done with (nothing
  // left, gone, or dropped).
  bool Turno(Consola& c) {
    Presupuesto turno(kTurno);
    for (;;) {
      if (!c.enCurso) {
        if (c.pendientes.empty()) return false;
        const std::string peticion = std::move(c.pendientes.front());
        c.pendientes.pop_front();
        c.enCurso = std::make_unique<Mensajero>(Contesta(peticion.data(), peticion.size(), entorno_), entorno_.limite);
      }
      if (!c.enCurso->Avanza(turno)) return true;
      if (c.enCurso->Terminado()) {
        c.enCurso.reset();
        continue;
      }
      if (!Envia(c)) return c.esperaSitio;
      if (!turno.Toma()) return true;
    }
  }

  // Sends the ready message when the connection has room for it.  False when it could
  // not go: it waits for room (esperaSitio), or the console is gone or dropped.
  bool Envia(Consola& c) {
    // While it waits, its connection is looked at again as it was found; it is
    // looked up again for the send, which goes by the console's identity.
    const int qid = c.esperaSitio ? c.qid : GetQueueIDFromClient(&c.id);
    if (qid < 0) {
      Alarma(1, "[RESP 0x%X][SendMsg] error %d\n", kMsgLeerLogPasarelas, -5);
      c.esperaSitio = false;
      return false;
    }
    if (MsgQueueIDReady(qid, 0) == 0) {
      c.qid = qid;
      const auto ahora = Reloj::now();
      if (!c.esperaSitio) {
        c.esperaSitio = true;
        c.desde = ahora;
      } else if (ahora - c.desde >= mvl::tiempos::Escalado(mvl::tiempos::kEnvioIpc)) {
        Alarma(1, "[RESP 0x%X][%d:%d] no recoge la respuesta en %lld ms: se descarta con su conexion\n",
               kMsgLeerLogPasarelas, c.id.type, c.id.instance,
               static_cast<long long>(mvl::tiempos::Escalado(mvl::tiempos::kEnvioIpc).count()));
        // The library sees the connection end at its next wait, and closes it.  Only
        // the console's own: the number looked at may have been closed and reused.
        if (GetQueueIDFromClient(&c.id) == qid) sockets::Desecha(qid);
        c.esperaSitio = false;
      }
      return false;
    }
    if (c.esperaSitio) {
      c.esperaSitio = false;
      return Envia(c);
    }
    const std::string& carga = c.enCurso->Mensaje().carga;
    const int rc = SendMsgQueue(kMsgLeerLogPasarelas, carga.data(), static_cast<int>(carga.size()), c.id);
    if (rc != 0) {
      // A console that is gone takes no further piece either; the rest is dropped.
      Alarma(1, "[RESP 0x%X][SendMsg] error %d\n", kMsgLeerLogPasarelas, rc);
      return false;
    }
    AnotaEnvio(*c.enCurso);
    c.enCurso->Tomado();
    return true;
  }

  Entorno entorno_;
  std::vector<std::unique_ptr<Consola>> consolas_;
};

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

  Bucle bucle(Entorno{FuenteEstadoSistema()});
  static unsigned char carga[kMaxMensaje];
  for (;;) {
    const int espera = bucle.Espera();
    for (int k = 0; k < kRafaga; ++k) {
      if (int sig = g_senal.load(); sig != 0 && bucle.Termina()) Fin(sig);
      uint16_t msgId = 0;
      IpcClientId id = propia;
      const int n = PollMsgQueue(&msgId, carga, sizeof carga, &id, k == 0 ? espera : 0);
      // A console that announced itself as a server (instance 0) and went away is
      // no failure of this queue: the server goes on while its own queue stands.
      if (n == -5 && GetQueueIDFromClient(&propia) >= 0) continue;
      if (n < 0) Fin(0);
      if (msgId == kMsgVacio) break;
      if (msgId == kMsgStop) {
        Alarma(1, "[RcvIpc][Sgn Stop]\n");
        Fin(0);
      }
      if (msgId == kMsgLeerLogPasarelas) {
        if (g_senal.load() == 0) bucle.Recibe(id, carga, n);
      } else {
        Alarma(1, "[RcvIpc][SgnId %d]:desconocida\n", msgId);
      }
    }
    bucle.Ronda();
  }
}

}  // namespace bitasrv
