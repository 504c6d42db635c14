#include "libmensa/sock_ipc.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/alarma/alarma.h"
#include "common/sockets/conjuntofd.h"
#include "common/sockets/red.h"
#include "common/sockets/sinespera.h"
#include "common/sockets/sockets.h"
#include "common/strutils/strutils.h"
#include "common/tiempos/tiempos.h"
#include "libmensa/ipclog.h"

namespace {

using mensa::ErrorIpc;
using mensa::kFuenteSockIpc;
using mensa::Operacion;
using Reloj = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A frame a peer has begun and not finished: what came of it, and since when.
struct TramaEnCurso {
  unsigned char prefijo[kIpcPrefijo];
  int nPrefijo = 0;
  int cuenta = -1;  // bytes after the prefix, once the prefix is whole
  std::vector<unsigned char> cuerpo;
  int nCuerpo = 0;
  Reloj::time_point inicio;

  bool empezada() const { return nPrefijo > 0; }
};

// FdSetRead, the rotating scan position, the frames in progress and the spare
// descriptor.  The queue API lets one thread wait while others close connections;
// this lock keeps every change and every copy of them whole.  It is never held
// across a wait, nor across a read or a write that could block.
std::mutex g_mtxFdSet;
ConjuntoFd g_FdSetRead{};
int g_posRotacion = -1;
// Listening sockets opened here and not closed yet.
std::vector<int> g_escuchas;
// At most one per connection of FdSetRead (500), each at most a frame (4116 bytes).
std::unordered_map<int, TramaEnCurso> g_tramas;
// Held for the day the process runs out of descriptors: giving it up lets the
// waiting caller be accepted and closed, so that the listener stops being ready.
int g_fdReserva = -1;
// While the spare could not clear the backlog, the listener stays out of the waits
// until then.
Reloj::time_point g_pausaEscucha{};
// When the last accept error line was written; the line is rate-limited.
std::optional<Reloj::time_point> g_ultimoErrorAcepta;

// System text of a socket error code, at most 255 characters.  One buffer per
// thread, emptied before each lookup.
const char* TextoSocket(int codigo) {
  static thread_local char texto[256];
  return sockets::TextoError(codigo, texto, sizeof texto);
}

using sockets::NoEsSocket;

bool SinDescriptores(int e) { return e == sockets::kErrSinDescriptores || e == sockets::kErrSinDescriptoresSistema; }

// Running out of descriptors or memory leaves the listener readable: accepting
// again at once would never end.
bool SinRecursos(int e) {
  return SinDescriptores(e) || e == sockets::kErrSinBuferes || e == sockets::kErrSinMemoria;
}

bool Vacio(int e) { return sockets::Bloquearia(e); }

// Whole milliseconds from `ahora` to `t`, rounded up so that a wait that ends there
// never wakes before it; 0 when `t` has passed.
long long MsHasta(Reloj::time_point ahora, Reloj::time_point t) {
  if (t <= ahora) return 0;
  return std::chrono::ceil<milliseconds>(t - ahora).count();
}

// The caller's time-out of a wait: -1 none, 0 no wait, else milliseconds.
class Espera {
 public:
  explicit Espera(int ms) : ms_(ms) { Reinicia(); }
  void Reinicia() { fin_ = Reloj::now() + milliseconds(ms_ > 0 ? ms_ : 0); }
  bool Agotada(Reloj::time_point ahora) const { return ms_ >= 0 && ahora >= fin_; }
  // The time-out for poll(): what is left of the caller's, cut at `hasta` when given.
  int Ms(Reloj::time_point ahora, std::optional<Reloj::time_point> hasta) const {
    long long ms = ms_ < 0 ? -1 : MsHasta(ahora, fin_);
    if (hasta) {
      const long long h = MsHasta(ahora, *hasta);
      ms = ms < 0 ? h : std::min(ms, h);
    }
    return static_cast<int>(std::min<long long>(ms, INT_MAX));
  }

 private:
  int ms_;
  Reloj::time_point fin_;
};

milliseconds RestoTrama() { return mvl::tiempos::Escalado(mvl::tiempos::kRestoTramaIpc); }

Reloj::time_point VenceTrama(const TramaEnCurso& t) { return t.inicio + RestoTrama(); }

// Whole seconds of SO_LINGER; scaled for tests but never 0, which would reset the
// connection instead of letting its last bytes go.
int SegundosLinger() {
  auto ms = mvl::tiempos::Escalado(mvl::tiempos::kLingerIpc).count();
  long long s = (ms + 999) / 1000;
  return s < 1 ? 1 : static_cast<int>(s);
}

void TomaReservaBloqueado() {
  if (g_fdReserva < 0) g_fdReserva = sockets::AbreReserva();
}

void AnadeEscucha(int s) {
  std::lock_guard<std::mutex> lock(g_mtxFdSet);
  ConjuntoFdAnade(s, &g_FdSetRead, kFdLectura);
  g_escuchas.push_back(s);
  TomaReservaBloqueado();
}

int FalloEnvio(int s, int e) {
  const bool cancelado = e == sockets::kErrTiempo;
  ErrorIpc(kFuenteSockIpc, 1, "%s: send %s (QId=%d).\n\terrno = %d. %s", Operacion(), cancelado ? "canceled" : "error",
           s, e, TextoSocket(e));
  return cancelado ? 0 : -1;
}

// What a bounded send achieved: the bytes that went, and why it stopped short.
struct Envio {
  std::size_t hecho;
  int err;
  bool vencido;  // the peer did not make room in time
};

// Sends all n bytes unless the connection fails or the peer takes none of them for
// the rest of `plazo`.  Never blocks past the deadline, never raises SIGPIPE.
Envio EnviaConPlazo(int s, const unsigned char* p, std::size_t n, milliseconds plazo) {
  const auto fin = Reloj::now() + plazo;
  std::size_t hecho = 0;
  while (hecho < n) {
    const sockets::Resultado r = sockets::EnviaSinEspera(s, p + hecho, n - hecho);
    if (r.valor > 0) {
      hecho += static_cast<std::size_t>(r.valor);
      continue;
    }
    const int e = r.valor < 0 ? r.err : sockets::kErrRota;
    if (!Vacio(e)) return {hecho, e, false};
    const long long ms = MsHasta(Reloj::now(), fin);
    if (ms == 0) return {hecho, sockets::kErrBloquearia, true};
    pollfd pf = sockets::EntradaEspera(s, POLLOUT);
    if (sockets::Espera(&pf, 1, static_cast<int>(std::min<long long>(ms, INT_MAX))) < 0)
      return {hecho, sockets::UltimoError(), false};
  }
  return {n, 0, false};
}

// --- reading a frame as its bytes come ---------------------------------------------

enum class Paso {
  kTrama,  // a whole frame is in the caller's buffer
  kFalta,  // the frame is not whole yet; what came is kept
  kFin,    // the connection has ended
};

struct Lectura {
  Paso paso;
  int n;        // kTrama: header and payload bytes; kFin: the result to hand on
  bool cerrar;  // kFin: the handle is a socket to close (not one that is gone)
};

// The end of a connection whose read gave r: the line it deserves.
Lectura Fin(int s, int r, int e) {
  if (e != 0 && e != sockets::kErrApagado)
    ErrorIpc(kFuenteSockIpc, 1, "ReadSocket(%d): recv error.\n\terrno = %d. %s", s, e, TextoSocket(e));
  return {Paso::kFin, r, !NoEsSocket(e)};
}

// Reads what is there of the frame `t` of s, never past that frame's last byte, so
// the next frame stays in the socket.  Must not block: it runs under g_mtxFdSet.
Lectura AvanzaTrama(int s, TramaEnCurso& t, unsigned char* buf, int max) {
  for (;;) {
    const bool enPrefijo = t.cuenta < 0;
    unsigned char* destino = enPrefijo ? t.prefijo + t.nPrefijo : t.cuerpo.data() + t.nCuerpo;
    const int falta = enPrefijo ? kIpcPrefijo - t.nPrefijo : t.cuenta - t.nCuerpo;
    const sockets::Resultado r = sockets::RecibeSinEspera(s, destino, static_cast<std::size_t>(falta));
    if (r.valor < 0 && Vacio(r.err)) return {Paso::kFalta, 0, false};
    if (r.valor <= 0) return Fin(s, static_cast<int>(r.valor), r.valor < 0 ? r.err : 0);
    const int got = static_cast<int>(r.valor);
    if (got < falta) Alarma(1, "[IPC][QID %d]: recv(%d) rc=%d\n", s, falta, got);
    if (!t.empezada()) t.inicio = Reloj::now();
    if (!enPrefijo) {
      t.nCuerpo += got;
      if (t.nCuerpo < t.cuenta) continue;
      memcpy(buf, t.cuerpo.data(), static_cast<std::size_t>(t.cuenta));
      return {Paso::kTrama, t.cuenta, false};
    }
    t.nPrefijo += got;
    if (t.nPrefijo < kIpcPrefijo) continue;
    const uint32_t cuenta = LeePrefijo(SentidoTrama::kHaciaCola, t.prefijo);
    // The line shows the prefix as it came.
    Alarma(2, "ReadSocket[%d]: msg length %d.\n", s, static_cast<int>(cuenta + kIpcPrefijo));
    if (!CuerpoValido(cuenta, static_cast<uint32_t>(max))) {
      ErrorIpc(kFuenteSockIpc, 1, "ReadSocket(%d): longitud de mensaje invalida %d (max=%d)\n", s,
               static_cast<int>(cuenta), max);
      return {Paso::kFin, 0, true};
    }
    t.cuenta = static_cast<int>(cuenta);
    t.cuerpo.resize(cuenta);
  }
}

// One step of reading on s: the frame in progress there goes on with what has come.
// With `soloConjunto`, a socket that has left FdSetRead (another thread closed it)
// is not read.
Lectura Avanza(int s, unsigned char* buf, int max, bool soloConjunto) {
  std::lock_guard<std::mutex> lock(g_mtxFdSet);
  if (soloConjunto && !ConjuntoFdActivo(s, &g_FdSetRead, kFdLectura)) return {Paso::kFalta, 0, false};
  auto it = g_tramas.find(s);
  TramaEnCurso nueva;
  TramaEnCurso& t = it != g_tramas.end() ? it->second : nueva;
  const Lectura l = AvanzaTrama(s, t, buf, max);
  if (l.paso != Paso::kFalta) {
    if (it != g_tramas.end()) g_tramas.erase(it);
  } else if (it == g_tramas.end() && nueva.empezada()) {
    g_tramas.emplace(s, std::move(nueva));
  }
  return l;
}

// The line of a frame whose rest never came; the frame is forgotten.
void TramaIncompletaBloqueado(int s) {
  auto it = g_tramas.find(s);
  if (it == g_tramas.end()) return;
  const TramaEnCurso& t = it->second;
  const bool enPrefijo = t.cuenta < 0;
  ErrorIpc(kFuenteSockIpc, 1, "ReadSocket(%d): trama incompleta %d de %d bytes", s, enPrefijo ? t.nPrefijo : t.nCuerpo,
           enPrefijo ? kIpcPrefijo : t.cuenta);
  g_tramas.erase(it);
}

// When the frame begun on s must be whole; none when no frame is begun.
std::optional<Reloj::time_point> VenceTramaDe(int s) {
  std::lock_guard<std::mutex> lock(g_mtxFdSet);
  auto it = g_tramas.find(s);
  if (it == g_tramas.end()) return std::nullopt;
  return VenceTrama(it->second);
}

void TramaIncompleta(int s) {
  std::lock_guard<std::mutex> lock(g_mtxFdSet);
  TramaIncompletaBloqueado(s);
}

// --- the wait on every connection ----------------------------------------------------

// What one pass of PollAll waits on: a copy of FdSetRead (without the listener
// while it is paused), the first connection of the set whose frame has run out of
// time, and the next moment at which something is due without any socket event.
struct Vista {
  ConjuntoFd listos;
  int vencida = -1;
  std::optional<Reloj::time_point> proximo;
};

void Antes(std::optional<Reloj::time_point>& proximo, Reloj::time_point t) {
  if (!proximo || t < *proximo) proximo = t;
}

Vista VistaEspera(int l, Reloj::time_point ahora) {
  std::lock_guard<std::mutex> lock(g_mtxFdSet);
  Vista v;
  v.listos = g_FdSetRead;
  for (const auto& [fd, t] : g_tramas) {
    if (!ConjuntoFdActivo(fd, &g_FdSetRead, kFdLectura)) continue;
    const Reloj::time_point vence = VenceTrama(t);
    if (vence <= ahora) {
      v.vencida = fd;
      TramaIncompletaBloqueado(fd);
      return v;
    }
    Antes(v.proximo, vence);
  }
  if (ahora < g_pausaEscucha) {
    ConjuntoFdQuita(l, &v.listos, kFdLectura);
    Antes(v.proximo, g_pausaEscucha);
  }
  return v;
}

// The accept error line, at most once in the rate-limit interval: a listener that
// keeps failing must not fill the disk with the same line.
void LineaErrorAcepta(int e) {
  {
    std::lock_guard<std::mutex> lock(g_mtxFdSet);
    const auto ahora = Reloj::now();
    if (g_ultimoErrorAcepta && ahora - *g_ultimoErrorAcepta < mvl::tiempos::Escalado(mvl::tiempos::kIntervaloErrorAceptaIpc))
      return;
    g_ultimoErrorAcepta = ahora;
  }
  ErrorIpc(kFuenteSockIpc, 1, "%s: accept error.\n\terrno = %d. %s", Operacion(), e, TextoSocket(e));
}

// Out of descriptors: the spare is given up for the waiting caller, which is
// accepted and closed at once (it learns it at its first read or write), and taken
// again.  False when there was no spare or the accept still failed.
bool DescartaConReserva(int l) {
  int reserva;
  {
    std::lock_guard<std::mutex> lock(g_mtxFdSet);
    reserva = std::exchange(g_fdReserva, -1);
  }
  if (reserva < 0) return false;
  sockets::CierraReserva(reserva);
  const int c = sockets::Acepta(l, nullptr, nullptr);
  sockets::Cierra(c);
  std::lock_guard<std::mutex> lock(g_mtxFdSet);
  TomaReservaBloqueado();
  return c >= 0;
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
    // A frame begun on a socket that a caller closed without the library must not
    // become the first bytes of the connection that gets its number.
    g_tramas.erase(c);
    // Descriptors are coming back: the spare is taken again for the next shortage.
    TomaReservaBloqueado();
  }
  if (!cabe) {
    Alarma(1, "IPC: FdSetRead lleno (%d), se cierra sock %d\n", kMaxConjuntoFd, c);
    sockets::Cierra(c);
  }
}

// Accepts one connection on the listener.  -1 when the wait must end: the listener
// is gone.  Out of descriptors or memory the caller is taken off the backlog with
// the spare descriptor, or, failing that, the listener rests for a pause: either
// way the wait goes on serving the connections it has.
int Acepta(int l) {
  sockaddr_in peer{};
  int e = 0;
  const int c = sockets::Acepta(l, &peer, &e);
  if (c >= 0) {
    // Non-blocking, so that a send never waits beyond its deadline where a send
    // without waiting must be emulated (Windows).
    sockets::NoBloqueante(c, true);
    AdmiteConexion(c, peer);
    return 0;
  }
  LineaErrorAcepta(e);
  if (NoEsSocket(e)) return -1;
  if (SinDescriptores(e) && DescartaConReserva(l)) return 0;
  if (SinRecursos(e)) {
    std::lock_guard<std::mutex> lock(g_mtxFdSet);
    g_pausaEscucha = Reloj::now() + mvl::tiempos::Escalado(mvl::tiempos::kPausaAceptaIpc);
  }
  return 0;
}

// The ready connections of one wait in the order of the scan: from the one after
// the connection served last, once round the set.  Each with its index in the set.
// False when the set is empty.
bool ListasEnTurno(const ConjuntoFd& listos, int l, std::vector<std::pair<int, int>>& turno) {
  std::lock_guard<std::mutex> lock(g_mtxFdSet);
  const int d = ConjuntoFdCuenta(&g_FdSetRead, kFdLectura);
  if (d == 0) return false;
  for (int k = 0; k < d; ++k) {
    const int i = (g_posRotacion + 1 + k) % d;
    const int s = ConjuntoFdSocket(i, &g_FdSetRead, kFdLectura);
    if (s != l && ConjuntoFdActivo(s, &listos, kFdLectura)) turno.emplace_back(i, s);
  }
  return true;
}

void FijaRotacion(int i) {
  std::lock_guard<std::mutex> lock(g_mtxFdSet);
  g_posRotacion = i;
}

// The generic close: linger -1 leaves the system's default, 0 resets, more waits.
void Cierra(int s, int lingerSegundos) {
  if (lingerSegundos >= 0) {
    if (const int e = sockets::PonLinger(s, true, lingerSegundos); e != 0) {
      // One line: the system's own line end (Windows' texts have one) is left out.
      char tmp[256];
      std::string texto = sockets::TextoError(e, tmp, sizeof tmp);
      while (!texto.empty() && (texto.back() == '\n' || texto.back() == '\r')) texto.pop_back();
      fprintf(stderr, "set so_linger %s\n", texto.c_str());
      fflush(stderr);
      errno = 0;
    }
    // A close that lingers waits in the system for the last bytes to go; on a
    // non-blocking socket it would not (Windows then resets the connection).
    sockets::NoBloqueante(s, false);
  }
  {
    std::lock_guard<std::mutex> lock(g_mtxFdSet);
    ConjuntoFdQuita(s, &g_FdSetRead, kFdLectura);
    g_escuchas.erase(std::remove(g_escuchas.begin(), g_escuchas.end(), s), g_escuchas.end());
    g_tramas.erase(s);
  }
  sockets::Cierra(s);
  Alarma(2, "CloseSocket(%d)\n", s);
}

}  // namespace

int OpenQueueListener(uint16_t port) {
  int e = 0;
  const int s = sockets::Crea(AF_INET, SOCK_STREAM, 0, &e);
  if (s < 0) {
    Alarma(2, "IPC: listen socket error (key=%d) (errno=%d)\n", port, e);
    return -1;
  }
  // A second process must never take a port whose queue still lives, and a queue
  // must bind again while connections of its previous life linger in TIME_WAIT,
  // which an owner killed with consoles connected always leaves: the listening
  // port's claim of each system (sockets::ReservaPuerto).
  if ((e = sockets::ReservaPuerto(s)) != 0) {
    ErrorIpc(kFuenteSockIpc, 1, "%s: setsockopt(REUSEADDR) error.\n\terrno=%d. %s", Operacion(), e, TextoSocket(e));
    sockets::Cierra(s);
    return -1;
  }
  sockaddr_in dir{};
  dir.sin_family = AF_INET;
  dir.sin_addr.s_addr = htonl(INADDR_ANY);
  dir.sin_port = htons(port);
  // Port 0 would have the system pick a port that no peer can derive.
  const int rc = port == 0 ? -1 : bind(s, reinterpret_cast<sockaddr*>(&dir), sizeof dir);
  if (rc != 0) {
    e = port == 0 ? sockets::kErrInvalido : sockets::UltimoError();
    ErrorIpc(kFuenteSockIpc, 1, "%s: bind error.\n\terrno=%d. %s", Operacion(), e, TextoSocket(e));
    sockets::Cierra(s);
    return -1;
  }
  // Non-blocking: a caller that gave up between the wait and the accept must not
  // leave the accept waiting for the next one.
  if (listen(s, SOMAXCONN) != 0 || (e = sockets::NoBloqueante(s, true)) != 0) {
    if (e == 0) e = sockets::UltimoError();
    ErrorIpc(kFuenteSockIpc, 1, "%s: listen error.\n\terrno=%d. %s", Operacion(), e, TextoSocket(e));
    sockets::Cierra(s);
    return -1;
  }
  AnadeEscucha(s);
  Alarma(2, "IPC: listening port %d (s=%d)\n", port, s);
  return s;
}

int SendFrame(int s, const unsigned char* frame, int n) {
  return SendFrame(s, frame, n, mvl::tiempos::Escalado(mvl::tiempos::kEnvioIpc));
}

int SendFrame(int s, const unsigned char* frame, int n, milliseconds plazo) {
  // Prefix and frame go in one buffer and one send: two small writes would wait
  // on each other's acknowledgement (Nagle) on every message.
  unsigned char todo[kIpcPrefijo + kIpcMaxFrame];
  if (n < 0 || n > kIpcMaxFrame) return FalloEnvio(s, sockets::kErrMensajeLargo);
  EscribePrefijo(SentidoTrama::kDesdeCola, todo, static_cast<std::size_t>(n));
  if (n > 0) memcpy(todo + kIpcPrefijo, frame, static_cast<size_t>(n));
  const size_t total = static_cast<size_t>(kIpcPrefijo + n);
  const Envio r = EnviaConPlazo(s, todo, total, plazo);
  if (r.hecho == total) return 0;
  if (r.hecho < static_cast<size_t>(kIpcPrefijo)) {
    const int rc = FalloEnvio(s, r.err);
    return r.vencido ? kEnvioVencido : rc;
  }
  // Part of the frame went and the connection then failed or stalled: the peer
  // holds a cut frame, so this is a failure of that connection, not a send.
  ErrorIpc(kFuenteSockIpc, 1, "%s: send %d of %d bytes (QId=%d)", Operacion(), static_cast<int>(r.hecho) - kIpcPrefijo,
           n, s);
  return r.vencido ? kEnvioVencido : -1;
}

int SendControl(int s, int msgId, int type, int instance) {
  unsigned char frame[MinMsgLn];
  CodificaCabecera({0, CampoMsgId(msgId), type, instance}, frame);
  const int r = SendFrame(s, frame, MinMsgLn);
  const int rc = r == kEnvioVencido ? r : r != 0 ? -1 : 0;
  Alarma(2, "IPC: Id %d send ctl-%d %d:%d (size=%d rc=%d)\n", s, msgId & 0xFFFF, type, instance, MinMsgLn, rc);
  return rc;
}

int ReadSocket(int s, unsigned char* buf, int max) {
  bool terminada = false;
  return PollOne(s, buf, max, -1, &terminada);
}

int PollOne(int s, unsigned char* buf, int max, int ms, bool* terminada) {
  *terminada = false;
  Espera espera(ms);
  for (;;) {
    const auto ahora = Reloj::now();
    const std::optional<Reloj::time_point> vence = VenceTramaDe(s);
    if (vence && *vence <= ahora) {
      TramaIncompleta(s);
      *terminada = true;
      return 0;
    }
    ConjuntoFd uno;
    ConjuntoFdVacia(&uno);
    ConjuntoFdAnade(s, &uno, kFdLectura);
    const int r = PollFdSet(&uno, espera.Ms(ahora, vence));
    if (r < 0) {
      const int e = sockets::UltimoError();
      if (!NoEsSocket(e))
        ErrorIpc(kFuenteSockIpc, 1, "%s: poll error en socket %d.\n\terrno = %d. %s", Operacion(), s, e,
                 TextoSocket(e));
      return r;
    }
    if (r > 0) {
      const Lectura l = Avanza(s, buf, max, false);
      if (l.paso == Paso::kTrama) return l.n;
      if (l.paso == Paso::kFin) {
        *terminada = l.cerrar;
        return l.n;
      }
    }
    if (espera.Agotada(Reloj::now())) return 0;
  }
}

int PollAll(int* s, unsigned char* buf, int max, int ms) {
  const int l = *s;
  Espera espera(ms);
  std::vector<std::pair<int, int>> turno;
  for (;;) {
    const auto ahora = Reloj::now();
    Vista v = VistaEspera(l, ahora);
    if (v.vencida >= 0) {
      *s = v.vencida;
      return 0;
    }
    int r;
    if (ConjuntoFdCuenta(&v.listos, kFdLectura) == 0 && !v.proximo) {
      // Nothing to wait on: poll() would sleep for ever where the set wait refuses.
      sockets::PonError(sockets::kErrInvalido);
      r = -1;
    } else {
      r = PollFdSet(&v.listos, espera.Ms(ahora, v.proximo));
    }
    if (r < 0) {
      const int e = sockets::UltimoError();
      ErrorIpc(kFuenteSockIpc, 1, "%s: poll error.\n\terrno = %d. %s", Operacion(), e, TextoSocket(e));
      return -1;
    }
    if (r > 0 && ConjuntoFdActivo(l, &v.listos, kFdLectura)) {
      if (Acepta(l) < 0) return -1;
      espera.Reinicia();
      continue;
    }
    if (r > 0) {
      turno.clear();
      if (!ListasEnTurno(v.listos, l, turno)) {
        ErrorIpc(kFuenteSockIpc, 1, "%s: FdSetRead vacio", Operacion());
        return -1;
      }
      // A connection whose frame is not whole yet gives its turn to the next one.
      for (const auto& [i, c] : turno) {
        const Lectura lec = Avanza(c, buf, max, true);
        if (lec.paso == Paso::kFalta) continue;
        FijaRotacion(i);
        if (lec.paso == Paso::kTrama || lec.cerrar) *s = c;
        return lec.n;
      }
    }
    if (espera.Agotada(Reloj::now())) return 0;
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
    const int e = sockets::UltimoError();
    ErrorIpc(kFuenteSockIpc, 1, "%s: PollQueue error (QId=%d).\n\terrno = %d. %s", Operacion(), s, e, TextoSocket(e));
    return 0;
  }
  return r > 0 ? 1 : 0;
}

void CloseSocket(int s, bool linger) { Cierra(s, linger ? SegundosLinger() : -1); }

void DescartaSocket(int s) { Cierra(s, 0); }

int CuentaFdSetRead() {
  std::lock_guard<std::mutex> lock(g_mtxFdSet);
  return ConjuntoFdCuenta(&g_FdSetRead, kFdLectura);
}

bool EsEscuchaAbierta(int s) {
  std::lock_guard<std::mutex> lock(g_mtxFdSet);
  return std::find(g_escuchas.begin(), g_escuchas.end(), s) != g_escuchas.end();
}
