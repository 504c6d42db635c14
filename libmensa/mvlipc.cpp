// The exported queue API of libmensa.  Every export keeps C++ exceptions inside:
// the callers are C programs.
#include "libmensa/mvlipc.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>
#include <vector>

#include "common/alarma/alarma.h"
#include "common/sockets/sockets.h"
#include "libmensa/ajustes.h"
#include "libmensa/ipclog.h"
#include "libmensa/listaipc.h"
#include "libmensa/nombresipc.h"
#include "libmensa/seccioncritica.h"
#include "libmensa/sock_ipc.h"

static_assert(sizeof(IpcClientId) == 8, "two 32-bit integers, type first");
static_assert(sizeof(IpcLogCfg) == sizeof(AlarmaCfg) && offsetof(IpcLogCfg, fp) == offsetof(AlarmaCfg, fp),
              "the log setting a process passes is the levelled log's own record");
static_assert(IPC_MAX_PAYLOAD == kIpcMaxPayload && IPC_HEADER_LEN == MinMsgLn, "one set of frame limits");

namespace {

using mensa::ErrorIpc;
using mensa::kFuenteMvlipc;
using mensa::OperacionEnCurso;

constexpr const char* kVersionBuild = "F0618";
constexpr int kVersionMayor = 52;
constexpr int kVersionMenor = 1;
constexpr int kTipoServidorFicheros = 'V';  // closing a peer of this type releases the auxiliary lock

// Multi-thread mode and its API lock.  The lock itself lives as long as the
// library: turning the mode off never destroys a lock another thread may hold.
std::atomic<bool> g_bMultiThread{false};
std::mutex g_mtxApi;

std::atomic<bool> g_bSeccionCritica{false};
mensa::SeccionCritica g_seccionCritica;

// How many CerrojoApi of this thread are alive: a step that runs both on its own
// and inside another one under the lock (dropping a connection) takes it only once.
thread_local int t_nCerrojos = 0;

// Takes the API lock for its scope when multi-thread mode is on.
class CerrojoApi {
 public:
  CerrojoApi() : tomado_(t_nCerrojos == 0 && g_bMultiThread.load()) {
    if (tomado_) g_mtxApi.lock();
    ++t_nCerrojos;
  }
  ~CerrojoApi() {
    --t_nCerrojos;
    if (tomado_) g_mtxApi.unlock();
  }
  CerrojoApi(const CerrojoApi&) = delete;
  CerrojoApi& operator=(const CerrojoApi&) = delete;

 private:
  bool tomado_;
};

template <typename R, typename F>
R Protegido(R fallo, F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    return fallo;
  }
}

template <typename F>
void Protegido(F&& f) noexcept {
  try {
    f();
  } catch (...) {
  }
}

bool EsControl(int msgId) { return msgId == IPC_MSG_ON || msgId == IPC_MSG_OFF || msgId == IPC_MSG_KEEPALIVE; }

// The type letters a queue accepts messages from.
bool TipoAceptado(int32_t type) {
  switch (type) {
    case 'F': case 'K': case 'M': case 'N': case 'O':
    case 'U': case 'V': case 'Z': case 'y': case 'z':
      return true;
    default:
      return false;
  }
}

// Header and payload of an outgoing frame; n is their total length.
struct Frame {
  unsigned char bytes[kIpcMaxFrame];
  int n;
};

void ArmaFrame(Frame& f, int msgId, IpcClientId sender, const void* data, int len) {
  f.n = static_cast<int>(CodificaCuerpo({0, CampoMsgId(msgId), sender.type, sender.instance}, data,
                                        static_cast<size_t>(len > 0 ? len : 0), f.bytes));
}

IpcClientId MiIdentidad() {
  IpcQueueEntry e;
  GetMyQueue(&e);
  return {e.type, e.instance};
}

// How a connection is closed: with the system's default, waiting up to the linger
// time for what is still queued, or with a reset that frees it at once (a peer that
// is dropped because it never reads).
enum class Cierre { kNormal, kLinger, kDescarte };

// Every path that closes a connection comes here.  Its registry entries go first,
// under the API lock, so that no send by identity, from this thread or another, can
// reach the descriptor number once it is closed and handed out again.
void CierraConexion(int s, Cierre modo) {
  {
    CerrojoApi lock;
    DelQueueIDs(s);
  }
  switch (modo) {
    case Cierre::kNormal: CloseSocket(s, false); break;
    case Cierre::kLinger: CloseSocket(s, true); break;
    case Cierre::kDescarte: DescartaSocket(s); break;
  }
}

// After a send that failed: a peer that did not take the frame in time is dropped.
void TrasEnvio(int qid, int rc) {
  if (rc == kEnvioVencido) CierraConexion(qid, Cierre::kDescarte);
}

// Step after a wait that delivered nothing.  When a connection ended (its peer
// closed it or broke the frame rules) it is closed and loses its registration, and a
// server's is worth telling the caller about; on a time-out s is the listener.
int TrasCierre(int l, int s) {
  if (s == l) return 0;
  int rc = 0;
  {
    CerrojoApi lock;
    IpcClientId peer = GetClientFromQId(s);
    if (peer.type != 0 || peer.instance != 0) {
      Alarma(2, "IPC: received close/error[%d] from %d:%d\n", s, peer.type, peer.instance);
      if (peer.instance == 0) {
        ErrorIpc(kFuenteMvlipc, 1, "[IPC][PollMsgQueue]: servidor %s caido", NombreServicio(peer.type));
        rc = -5;
      }
    }
    CierraConexion(s, Cierre::kNormal);
  }
  return rc;
}

void AtiendeControl(int s, int msgId, IpcClientId sender) {
  CerrojoApi lock;
  if (msgId == IPC_MSG_ON) {
    InsertId(s, sender, QUEUE_CLIENT);
    if (sender.instance == 0) Alarma(1, "[IPC][ON][QId %d]: servidor %s\n", s, NombreServicio(sender.type));
  } else if (msgId == IPC_MSG_OFF) {
    // A server's OFF keeps its entry: it is still the one to send to.
    if (sender.type != 0 && sender.instance != 0) DelQueueID(s);
  } else {
    IpcClientId yo = MiIdentidad();
    TrasEnvio(s, SendControl(s, IPC_MSG_KEEPALIVE, yo.type, yo.instance));
  }
}

// Where a caller gave no place for what it asked for.
int ArgumentoNulo(const char* operacion) {
  ErrorIpc(kFuenteMvlipc, 1, "%s: argumento nulo", operacion);
  return -6;
}

int Poll(uint16_t* msgId, void* buf, int size, IpcClientId* id, int tout) {
  if (size > IPC_MAX_PAYLOAD) {
    ErrorIpc(kFuenteMvlipc, 1, "[IPC][PollMsgQueue]: longitud excedida - %d bytes", size);
    return -6;
  }
  if (msgId == nullptr || (buf == nullptr && size > 0)) return ArgumentoNulo("[IPC][PollMsgQueue]");
  if (id == nullptr) {
    ErrorIpc(kFuenteMvlipc, 1, "[IPC][PollMsgQueue]: Invalid queue");
    return -5;
  }
  const int l = FindQId(*id);
  if (l == -1) {
    ErrorIpc(kFuenteMvlipc, 1, "[IPC][PollMsgQueue]: Invalid queue");
    return -5;
  }
  if (tout > 0) Alarma(2, "IPC: poll until %d ms\n", tout);
  unsigned char frame[kIpcMaxFrame];
  // A message dropped here is no message: the caller sees message 0 and its own
  // identity, as after a time-out, so that nothing from a refused sender can pass
  // for a message (a STOP among them).
  for (;;) {
    *msgId = 0;
    int s = l;
    const int n = PollAll(&s, frame, sizeof frame, tout);
    if (n <= 0) return TrasCierre(l, s);
    if (n < MinMsgLn) {
      Alarma(1, "[IPC][PollMsgQueue %d][MinMsgLn=%d][Recv=%d]\n", s, MinMsgLn, n);
      return 0;
    }
    const CuerpoTrama t = DecodificaCuerpo(frame, static_cast<size_t>(n));
    const IpcMsgHeader& h = t.cabecera;
    const int recibido = MsgIdDe(h);
    const IpcClientId remitente{h.type, h.instance};
    if (!TipoAceptado(h.type)) {
      Alarma(1, "[IPC][PollMsgQueue %d][Sender %d:%d][MsgId=%d][Recv=%d]: cliente invalido\n", s, h.type, h.instance,
             recibido, n);
      CierraConexion(s, Cierre::kNormal);
      return 0;
    }
    if (mensa::NombreMensaje(recibido) == nullptr) {
      Alarma(1, "[IPC][PollMsgQueue %d][Sender %d:%d][MsgId=%d][Recv=%d]: MsgId invalido\n", s, h.type, h.instance,
             recibido, n);
      return 0;
    }
    const int largo = static_cast<int>(t.largoCarga);
    if (largo > size) {
      Alarma(1, "[IPC][PollMsgQueue %d][MaxMsgLn=%d][Recv=%d]\n", s, size, largo);
      return 0;
    }
    if (largo > 0) memcpy(buf, t.carga, t.largoCarga);
    const bool control = EsControl(recibido);
    if (control) AtiendeControl(s, recibido, remitente);
    Alarma(2, "IPC: received %s %d bytes from %d:%d (MsgId=%s tout=%d)\n", tout == 0 ? "nowait" : "wait", largo,
           h.type, h.instance, SignalGetName(recibido), tout);
    if (!control) {
      *msgId = static_cast<uint16_t>(recibido);
      *id = remitente;
      return largo;
    }
  }
}

int ReceiveId(int qid, uint16_t* msgId, void* buf, int size, IpcClientId* sender, int noWait) {
  if (qid == -1) {
    ErrorIpc(kFuenteMvlipc, 1, "IPC.ReceiveQueueID: Invalid queue");
    return -5;
  }
  if (size > IPC_MAX_PAYLOAD) {
    ErrorIpc(kFuenteMvlipc, 1, "IPC.ReceiveQueueID: longitud maxima invalida - %d bytes", size);
    return -6;
  }
  if (msgId == nullptr || sender == nullptr || (buf == nullptr && size > 0)) return ArgumentoNulo("IPC.ReceiveQueueID");
  *msgId = 0;
  int rc;
  {
    OperacionEnCurso op("IPC.ReceiveQueueID");
    unsigned char frame[kIpcMaxFrame];
    bool terminada = false;
    rc = PollOne(qid, frame, sizeof frame, noWait == 1 ? 0 : -1, &terminada);
    if (terminada) CierraConexion(qid, Cierre::kNormal);
    if (rc > 0) {
      const CuerpoTrama t = DecodificaCuerpo(frame, static_cast<size_t>(rc));
      *msgId = static_cast<uint16_t>(MsgIdDe(t.cabecera));
      sender->type = t.cabecera.type;
      sender->instance = t.cabecera.instance;
      const int largo = static_cast<int>(t.largoCarga);
      if (largo > size) {
        ErrorIpc(kFuenteMvlipc, 1, "%s: longitud maxima excedida (QID=%d ln=%d bytes)", mensa::Operacion(), qid, largo);
        rc = -3;
      } else {
        if (largo > 0) memcpy(buf, t.carga, t.largoCarga);
        rc = largo;
      }
      if (*msgId == IPC_MSG_ON || *msgId == IPC_MSG_OFF)
        ErrorIpc(kFuenteMvlipc, 1, "%s: client %d received ON/OFF", mensa::Operacion(), qid);
    }
  }
  Alarma(2, "IPC From ID=%d: %s received %s %d bytes from %d:%d\n", qid, SignalGetName(*msgId),
         noWait != 0 ? "nowait" : "wait", rc, sender->type, sender->instance);
  return rc;
}

int EnviaA(int msgId, const void* data, int len, IpcClientId dest) {
  if (len > IPC_MAX_PAYLOAD || len < 0) {
    ErrorIpc(kFuenteMvlipc, 1, "IPC.Send: longitud maxima invalida - %d bytes", len);
    return -6;
  }
  if (data == nullptr && len > 0) return ArgumentoNulo("IPC.Send");
  Frame f;
  CerrojoApi lock;
  OperacionEnCurso op("IPC.Send");
  ArmaFrame(f, msgId, MiIdentidad(), data, len);
  const char* nombre = SignalGetName(msgId);
  const int qid = FindQId(dest);
  if (qid != -1) {
    Alarma(2, "IPC Id[%d]: send %s to %d:%d (%d)\n", qid, nombre, dest.type, dest.instance, f.n);
    const int rc = SendFrame(qid, f.bytes, f.n);
    if (rc == 0) return 0;
    ErrorIpc(kFuenteMvlipc, 1, "%s: Id[%d] %d:%d error", mensa::Operacion(), qid, dest.type, dest.instance);
    TrasEnvio(qid, rc);
    return -4;
  }
  if (dest.instance != 0) {
    ErrorIpc(kFuenteMvlipc, 1, "%s: Destino %d:%d no encontrado", mensa::Operacion(), dest.type, dest.instance);
    return -5;
  }
  // No server of that type: every registered process of the type gets it.  A
  // connection dropped on the way is not written to again for its other identities.
  int rc = 0;
  std::vector<int> descartadas;
  for (const IpcQueueEntry& e : ListaQueues()) {
    if (e.type != dest.type) continue;
    if (e.qid == -1) {
      ErrorIpc(kFuenteMvlipc, 1, "%s: Id invalido %d:%d", mensa::Operacion(), e.type, e.instance);
      continue;
    }
    if (std::find(descartadas.begin(), descartadas.end(), e.qid) != descartadas.end()) continue;
    Alarma(2, "IPC Id[%d]: m-send %s to %d:%d (%d)\n", e.qid, nombre, e.type, e.instance, f.n);
    const int r = SendFrame(e.qid, f.bytes, f.n);
    if (r != 0) {
      ErrorIpc(kFuenteMvlipc, 1, "%s: m-Id[%d] %d:%d error", mensa::Operacion(), e.qid, e.type, e.instance);
      rc = -4;
      TrasEnvio(e.qid, r);
      if (r == kEnvioVencido) descartadas.push_back(e.qid);
    }
  }
  return rc;
}

int EnviaPorId(int qid, const IpcClientId* sender, int msgId, const void* data, int len) {
  if (qid == -1) {
    ErrorIpc(kFuenteMvlipc, 1, "IPC.SendQueueID: Invalid queue");
    return -5;
  }
  if (len > IPC_MAX_PAYLOAD || len < 0) {
    ErrorIpc(kFuenteMvlipc, 1, "IPC.SendQueueID: longitud excedida - %d bytes", len);
    return -6;
  }
  if (data == nullptr && len > 0) return ArgumentoNulo("IPC.SendQueueID");
  Frame f;
  ArmaFrame(f, msgId, sender != nullptr ? *sender : IpcClientId{0, 0}, data, len);
  Alarma(2, "IPC To ID=%d: send %d bytes\n", qid, f.n);
  OperacionEnCurso op("IPC.SendQueueID");
  CerrojoApi lock;
  const int rc = SendFrame(qid, f.bytes, f.n);
  TrasEnvio(qid, rc);
  return rc == 0 ? 0 : -4;
}

int Crea(IpcClientId own) {
  const int base = mensa::LeeKeyBase();
  OperacionEnCurso op("IPC.CreateQueue");
  if (TCP_Init() != 0) exit(-1);
  const int s = OpenQueueListener(mensa::PuertoQueue(base, own.type, own.instance));
  if (s < 0) return -2;
  Alarma(1, "[IPC][CreateQueue][%d:%d]\n", static_cast<int>(static_cast<uint32_t>(base) + static_cast<uint32_t>(own.type)),
         own.instance);
  if (InsertMyId(s, own) != 0) {
    Alarma(1, "[IPC][CreateQueue]:InsertMyId error\n");
    CloseSocket(s, false);
    return -2;
  }
  return 0;
}

// The OFF that tells a peer its connection is being closed, then the close.  The
// OFF is whole under the API lock like every other frame, so that it never
// interleaves with a send of another thread on the same connection.  A peer that
// did not take even the OFF is reset: lingering would wait on it for nothing.
void DespideConexion(int qid, IpcClientId remitente, Cierre modo) {
  int rc;
  {
    CerrojoApi lock;
    rc = SendControl(qid, IPC_MSG_OFF, remitente.type, remitente.instance);
  }
  CierraConexion(qid, rc == kEnvioVencido ? Cierre::kDescarte : modo);
}

void Cierra(IpcClientId peer) {
  IpcClientId yo = MiIdentidad();
  if (yo.type != 0 || yo.instance != 0) {
    const int qid = FindQId(peer);
    Alarma(2, "IPC: close[%d] %d:%d\n", qid, peer.type, peer.instance);
    if (qid != -1) DespideConexion(qid, yo, Cierre::kLinger);
  }
  if (g_bSeccionCritica.load() && peer.type == kTipoServidorFicheros) g_seccionCritica.SueltaSiEsMia();
}

void CierraId(int qid, int type, int instance) {
  OperacionEnCurso op("IPC.CloseQueueID");
  DespideConexion(qid, {type, instance}, g_bMultiThread.load() ? Cierre::kNormal : Cierre::kLinger);
}

int QIdDe(const IpcClientId* id) {
  OperacionEnCurso op("IPC.FoundQId");
  int qid;
  {
    CerrojoApi lock;
    qid = FindQId(*id);
    if (qid == -1)
      ErrorIpc(kFuenteMvlipc, 1, "%s: [%d-%lu] no encontrado", mensa::Operacion(), id->type,
               static_cast<unsigned long>(static_cast<uint32_t>(id->instance)));
  }
  Alarma(2, "IPC: GetQueueIDFromClient(%d:%d)=%d\n", id->type, id->instance, qid);
  return qid;
}

void Quita() {
  OperacionEnCurso op("IPC.RemoveQueue");
  const int q = GetMyQueueId();
  // The registry keeps the own queue's number after its socket is gone: a second
  // removal must not close whatever descriptor has that number now.
  if (q != -1 && EsEscuchaAbierta(q)) {
    Alarma(2, "IPC: remove MyQueueId: %d\n", q);
    CloseSocket(q, false);
  }
}

void Vuelca() {
  for (const IpcQueueEntry& e : ListaQueues()) fprintf(stderr, "[QId:%d] %d:%d ", e.qid, e.type, e.instance);
  fflush(stderr);
}

}  // namespace

extern "C" {

int IPC_Init(void) {
  return Protegido(0, [] { return fprintf(stderr, "IPC version: %d.%d-%s\n", kVersionMayor, kVersionMenor, kVersionBuild); });
}

int IPC_SetLog(const void* log) {
  return Protegido(0, [log] {
    if (log == nullptr) return 0;
    // Copied by bytes: the caller's record is either kind of the same layout.
    AlarmaCfg cfg;
    memcpy(&cfg, log, sizeof cfg);
    return AlarmaSet(&cfg);
  });
}

void IPC_MT_Init(void) { g_bMultiThread.store(true); }

void IPC_MT_End(void) { g_bMultiThread.store(false); }

void UsarSeccionCritica(void) { g_bSeccionCritica.store(true); }

void EliminarSeccionCritica(void) { g_bSeccionCritica.store(false); }

int GetInstance(void) { return static_cast<int>(getpid()); }

void GetLibMensaInfo(char* buf) {
  if (buf != nullptr) sprintf(buf, "Librera de IPCs (WinSock 2) Build:%s.", kVersionBuild);
}

int CreateMsgQueue(IpcClientId own) {
  return Protegido(-2, [own] { return Crea(own); });
}

int RemoveMsgQueue(void) {
  Protegido([] { Quita(); });
  return 0;
}

int PollMsgQueue(uint16_t* msgId, void* buf, int size, IpcClientId* id, int timeoutMs) {
  return Protegido(0, [=] { return Poll(msgId, buf, size, id, timeoutMs); });
}

int ReceiveMsgQueue(uint16_t* msgId, void* buf, int size, IpcClientId* id, int noWait) {
  return PollMsgQueue(msgId, buf, size, id, noWait != 0 ? 0 : -1);
}

int ReceiveMsgQueueID(int qid, uint16_t* msgId, void* buf, int size, IpcClientId* sender, int noWait) {
  return Protegido(-1, [=] { return ReceiveId(qid, msgId, buf, size, sender, noWait); });
}

int SendMsgQueue(int msgId, const void* data, int len, IpcClientId dest) {
  return Protegido(-4, [=] { return EnviaA(msgId, data, len, dest); });
}

int SendMsgQueueID(int qid, const IpcClientId* sender, int msgId, const void* data, int len) {
  return Protegido(-4, [=] { return EnviaPorId(qid, sender, msgId, data, len); });
}

int CloseMsgQueue(IpcClientId peer) {
  Protegido([peer] { Cierra(peer); });
  return 0;
}

int CloseMsgQueueID(int qid, int type, int instance) {
  Protegido([=] { CierraId(qid, type, instance); });
  return 0;
}

int GetQueueIDFromClient(const IpcClientId* id) {
  return Protegido(-1, [id] { return id != nullptr ? QIdDe(id) : -1; });
}

int MsgQueueIDReady(int qid, int ms) {
  return Protegido(0, [=] {
    OperacionEnCurso op("IPC.QueueIDReady");
    return qid == -1 ? 0 : PollQueue(qid, ms);
  });
}

int GetMsgQueue(int type, int instance) {
  Alarma(1, "[LOGPX IPC][GetMsgQueue][%d:%d]: no implementado\n", type, instance);
  return -2;
}

int GetMsgQueueID(const IpcClientId* id) {
  Alarma(1, "[LOGPX IPC][GetMsgQueueID][%d:%d]: no implementado\n", id != nullptr ? id->type : 0,
         id != nullptr ? id->instance : 0);
  return -2;
}

void IPC_Dump(void) {
  Protegido([] { Vuelca(); });
}

}  // extern "C"
