#include "libmensa/sock_ipc.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>
#include <algorithm>

#include "common/alarma/alarma.h"
#include "common/sockets/conjuntofd.h"
#include "common/sockets/sockets.h"
#include "common/tiempos/tiempos.h"
#include "libmensa/ipclog.h"

namespace {

using mensa::ErrorIpc;
using mensa::kFuenteSockIpc;
using mensa::Operacion;

// FdSetRead and the rotating scan position.  The queue API lets one thread wait
// while others close connections; this lock keeps every change and every copy of
// the set whole.  It is never held across a wait or a read.
std::mutex g_mtxFdSet;
ConjuntoFd g_FdSetRead{};
int g_posRotacion = -1;
// Listening sockets opened here and not closed yet, under the same lock.
std::vector<int> g_escuchas;

// System text of a socket error code, at most 255 characters.  One buffer per
// thread, emptied before each lookup.
const char* TextoSocket(int codigo) {
  static thread_local char texto[256];
  texto[0] = '\0';
  char tmp[256];
  const char* t = strerror_r(codigo, tmp, sizeof tmp);
  snprintf(texto, sizeof texto, "%s", t != nullptr ? t : "");
  return texto;
}

// A handle that is not (or no longer) a socket: no error line, nothing to close.
// A closed descriptor answers EBADF here where a closed socket handle answers
// "not a socket" elsewhere; both mean the same to the transport.
bool NoEsSocket(int e) { return e == ENOTSOCK || e == EBADF; }

// Running out of descriptors or memory leaves the listener readable: accepting
// again at once would never end.
bool SinRecursos(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

void PonU32(unsigned char* p, uint32_t v) {
  v = htonl(v);
  memcpy(p, &v, 4);
}

uint32_t LeeU32(const unsigned char* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return ntohl(v);
}

// Whole seconds of SO_LINGER; scaled for tests but never 0, which would reset the
// connection instead of letting its last bytes go.
int SegundosLinger() {
  auto ms = mvl::tiempos::Escalado(mvl::tiempos::kLingerIpc).count();
  long long s = (ms + 999) / 1000;
  return s < 1 ? 1 : static_cast<int>(s);
}

void AnadeEscucha(int s) {
  std::lock_guard<std::mutex> lock(g_mtxFdSet);
  ConjuntoFdAnade(s, &g_FdSetRead, kFdLectura);
  g_escuchas.push_back(s);
}

ConjuntoFd CopiaFdSetRead() {
  std::lock_guard<std::mutex> lock(g_mtxFdSet);
  return g_FdSetRead;
}

int FalloEnvio(int s, int e) {
  const bool cancelado = e == ETIMEDOUT;
  ErrorIpc(kFuenteSockIpc, 1, "%s: send %s (QId=%d).\n\terrno = %d. %s", Operacion(), cancelado ? "canceled" : "error",
           s, e, TextoSocket(e));
  return cancelado ? 0 : -1;
}

// A connection accepted while FdSetRead is full would never be waited on: it is
// closed at once so that the peer learns it at its first read or write.
void AdmiteConexion(int c, const sockaddr_in& peer) {
  const auto* b = reinterpret_cast<const unsigned char*>(&peer.sin_addr.s_addr);
  Alarma(2, "IPC: client %d.%d.%d.%d connected con sock %d\n", b[0], b[1], b[2], b[3], c);
  bool cabe;
  {
    std::lock_guard<std::mutex> lock(g_mtxFdSet);
    cabe = ConjuntoFdCuenta(&g_FdSetRead, kFdLectura) < kMaxConjuntoFd;
    if (cabe) ConjuntoFdAnade(c, &g_FdSetRead, kFdLectura);
  }
  if (!cabe) {
    Alarma(1, "IPC: FdSetRead lleno (%d), se cierra sock %d\n", kMaxConjuntoFd, c);
    close(c);
  }
}

// Accepts one connection on the listener.  -1 when the wait must end: the listener
// is gone, or the process is out of descriptors or memory.
int Acepta(int l) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int c;
  do {
    c = accept4(l, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  } while (c < 0 && errno == EINTR);
  if (c < 0) {
    const int e = errno;
    ErrorIpc(kFuenteSockIpc, 1, "%s: accept error.\n\terrno = %d. %s", Operacion(), e, TextoSocket(e));
    return NoEsSocket(e) || SinRecursos(e) ? -1 : 0;
  }
  AdmiteConexion(c, peer);
  return 0;
}

// Step 6 of the wait: the first ready connection from the one after the last
// served, once round the set.  Returns the socket to read, or -1.
int SiguienteLista(const ConjuntoFd& listos, int l) {
  std::lock_guard<std::mutex> lock(g_mtxFdSet);
  const int d = ConjuntoFdCuenta(&g_FdSetRead, kFdLectura);
  if (d == 0) return -2;
  for (int k = 0; k < d; ++k) {
    const int i = (g_posRotacion + 1 + k) % d;
    const int s = ConjuntoFdSocket(i, &g_FdSetRead, kFdLectura);
    if (s != l && ConjuntoFdActivo(s, &listos, kFdLectura)) {
      g_posRotacion = i;
      return s;
    }
  }
  return -1;
}

}  // namespace

void CodificaCabecera(const IpcMsgHeader& h, unsigned char out[MinMsgLn]) {
  PonU32(out, h.reserved);
  PonU32(out + 4, h.msgId);
  PonU32(out + 8, static_cast<uint32_t>(h.type));
  PonU32(out + 12, static_cast<uint32_t>(h.instance));
}

IpcMsgHeader DecodificaCabecera(const unsigned char in[MinMsgLn]) {
  return {LeeU32(in), LeeU32(in + 4), static_cast<int32_t>(LeeU32(in + 8)), static_cast<int32_t>(LeeU32(in + 12))};
}

int OpenQueueListener(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    Alarma(2, "IPC: listen socket error (key=%d) (errno=%d)\n", port, errno);
    return -1;
  }
  // A second process must never take a port whose queue still lives.  On Linux
  // SO_REUSEADDR does not allow that (a port with a listener stays refused); it only
  // lets a restarted queue bind while connections of its previous life linger in
  // TIME_WAIT, which an owner killed with consoles connected always leaves.
  int si = 1;
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &si, sizeof si) != 0) {
    const int e = errno;
    ErrorIpc(kFuenteSockIpc, 1, "%s: setsockopt(REUSEADDR) error.\n\terrno=%d. %s", Operacion(), e, TextoSocket(e));
    close(s);
    return -1;
  }
  sockaddr_in dir{};
  dir.sin_family = AF_INET;
  dir.sin_addr.s_addr = htonl(INADDR_ANY);
  dir.sin_port = htons(port);
  // Port 0 would have the system pick a port that no peer can derive.
  int rc = port == 0 ? (errno = EINVAL, -1) : bind(s, reinterpret_cast<sockaddr*>(&dir), sizeof dir);
  if (rc != 0) {
    const int e = errno;
    ErrorIpc(kFuenteSockIpc, 1, "%s: bind error.\n\terrno=%d. %s", Operacion(), e, TextoSocket(e));
    close(s);
    return -1;
  }
  if (listen(s, SOMAXCONN) != 0) {
    const int e = errno;
    ErrorIpc(kFuenteSockIpc, 1, "%s: listen error.\n\terrno=%d. %s", Operacion(), e, TextoSocket(e));
    close(s);
    return -1;
  }
  AnadeEscucha(s);
  Alarma(2, "IPC: listening port %d (s=%d)\n", port, s);
  return s;
}

int SendFrame(int s, const unsigned char* frame, int n) {
  // Prefix and frame go in one buffer and one send: two small writes would wait
  // on each other's acknowledgement (Nagle) on every message.
  unsigned char todo[kIpcPrefijo + kIpcMaxFrame];
  if (n < 0 || n > kIpcMaxFrame) return FalloEnvio(s, EMSGSIZE);
  PonU32(todo, static_cast<uint32_t>(n));
  if (n > 0) memcpy(todo + kIpcPrefijo, frame, static_cast<size_t>(n));
  const size_t total = static_cast<size_t>(kIpcPrefijo + n);
  sockets::Resultado r = sockets::EnviaTodo(s, todo, total);
  if (r.valor == static_cast<ssize_t>(total)) return 0;
  if (r.valor < kIpcPrefijo) return FalloEnvio(s, r.err);
  // Part of the frame went and the connection then failed: the peer holds a cut
  // frame, so this is a failure of that connection, not a send.
  ErrorIpc(kFuenteSockIpc, 1, "%s: send %d of %d bytes (QId=%d)", Operacion(), static_cast<int>(r.valor) - kIpcPrefijo,
           n, s);
  return -1;
}

int SendControl(int s, int msgId, int type, int instance) {
  unsigned char frame[MinMsgLn];
  CodificaCabecera({0, static_cast<uint32_t>(msgId) & 0xFFFFu, type, instance}, frame);
  const int rc = SendFrame(s, frame, MinMsgLn) != 0 ? -1 : 0;
  Alarma(2, "IPC: Id %d send ctl-%d %d:%d (size=%d rc=%d)\n", s, msgId & 0xFFFF, type, instance, MinMsgLn, rc);
  return rc;
}

int RecvAll(int s, unsigned char* buf, int n) {
  int hecho = 0;
  while (hecho < n) {
    sockets::Resultado r = sockets::Recibe(s, buf + hecho, static_cast<size_t>(n - hecho));
    if (r.valor <= 0) {
      errno = r.err;
      return static_cast<int>(r.valor);
    }
    if (r.valor < n - hecho) Alarma(1, "[IPC][QID %d]: recv(%d) rc=%d\n", s, n - hecho, static_cast<int>(r.valor));
    hecho += static_cast<int>(r.valor);
  }
  return n;
}

int ReadSocket(int s, unsigned char* buf, int max) {
  unsigned char prefijo[kIpcPrefijo];
  int r = RecvAll(s, prefijo, kIpcPrefijo);
  if (r == kIpcPrefijo) {
    const uint32_t largo = LeeU32(prefijo);
    Alarma(2, "ReadSocket[%d]: msg length %d.\n", s, static_cast<int>(largo));
    // The peer's length counts its own 4 bytes; below 4 it wraps far above max.
    const uint32_t cuenta = largo - kIpcPrefijo;
    if (cuenta < static_cast<uint32_t>(MinMsgLn) || cuenta > static_cast<uint32_t>(max)) {
      ErrorIpc(kFuenteSockIpc, 1, "ReadSocket(%d): longitud de mensaje invalida %d (max=%d)\n", s,
               static_cast<int>(cuenta), max);
      r = 0;
    } else {
      r = RecvAll(s, buf, static_cast<int>(cuenta));
      if (r == static_cast<int>(cuenta)) return r;
    }
  }
  const int e = r < 0 ? errno : 0;
  if (e != 0 && e != ESHUTDOWN)
    ErrorIpc(kFuenteSockIpc, 1, "ReadSocket(%d): recv error.\n\terrno = %d. %s", s, e, TextoSocket(e));
  if (!NoEsSocket(e)) CloseSocket(s, false);
  return r;
}

int PollOne(int s, unsigned char* buf, int max, int ms) {
  ConjuntoFd uno;
  ConjuntoFdVacia(&uno);
  ConjuntoFdAnade(s, &uno, kFdLectura);
  const int r = PollFdSet(&uno, ms);
  if (r < 0) {
    const int e = errno;
    if (!NoEsSocket(e))
      ErrorIpc(kFuenteSockIpc, 1, "%s: poll error en socket %d.\n\terrno = %d. %s", Operacion(), s, e, TextoSocket(e));
    return r;
  }
  if (r == 0) return 0;
  return ReadSocket(s, buf, max);
}

int PollAll(int* s, unsigned char* buf, int max, int ms) {
  const int l = *s;
  for (;;) {
    ConjuntoFd listos = CopiaFdSetRead();
    int r;
    if (ConjuntoFdCuenta(&listos, kFdLectura) == 0) {
      // Nothing to wait on: poll() would sleep for ever where the set wait refuses.
      errno = EINVAL;
      r = -1;
    } else {
      r = PollFdSet(&listos, ms);
    }
    if (r < 0) {
      const int e = errno;
      ErrorIpc(kFuenteSockIpc, 1, "%s: poll error.\n\terrno = %d. %s", Operacion(), e, TextoSocket(e));
      return -1;
    }
    if (r == 0) return 0;
    if (!ConjuntoFdActivo(l, &listos, kFdLectura)) {
      const int c = SiguienteLista(listos, l);
      if (c == -2) {
        ErrorIpc(kFuenteSockIpc, 1, "%s: FdSetRead vacio", Operacion());
        return -1;
      }
      if (c < 0) return 0;
      *s = c;
      return ReadSocket(c, buf, max);
    }
    if (Acepta(l) < 0) return -1;
  }
}

int PollQueue(int s, int ms) {
  ConjuntoFd uno;
  ConjuntoFdVacia(&uno);
  ConjuntoFdAnade(s, &uno, kFdEscritura);
  // There is no value that waits without limit: a negative time does not wait.
  const long long us = static_cast<long long>(ms < 0 ? 0 : ms) * 1000;
  const long long espera = us / 1000;
  const int r = PollFdSet(&uno, espera > INT_MAX ? INT_MAX : static_cast<int>(espera));
  if (r < 0) {
    const int e = errno;
    ErrorIpc(kFuenteSockIpc, 1, "%s: PollQueue error (QId=%d).\n\terrno = %d. %s", Operacion(), s, e, TextoSocket(e));
    return 0;
  }
  return r > 0 ? 1 : 0;
}

void CloseSocket(int s, bool linger) {
  if (linger) {
    struct linger lg {1, SegundosLinger()};
    if (setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0) {
      char tmp[256];
      fprintf(stderr, "set so_linger %s\n", strerror_r(errno, tmp, sizeof tmp));
      fflush(stderr);
      errno = 0;
    }
  }
  {
    std::lock_guard<std::mutex> lock(g_mtxFdSet);
    ConjuntoFdQuita(s, &g_FdSetRead, kFdLectura);
    g_escuchas.erase(std::remove(g_escuchas.begin(), g_escuchas.end(), s), g_escuchas.end());
  }
  close(s);
  Alarma(2, "CloseSocket(%d)\n", s);
}

int CuentaFdSetRead() {
  std::lock_guard<std::mutex> lock(g_mtxFdSet);
  return ConjuntoFdCuenta(&g_FdSetRead, kFdLectura);
}

bool EsEscuchaAbierta(int s) {
  std::lock_guard<std::mutex> lock(g_mtxFdSet);
  return std::find(g_escuchas.begin(), g_escuchas.end(), s) != g_escuchas.end();
}
