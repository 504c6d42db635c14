#include "gateway/proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/alarma/alarma.h"
#include "common/alarma/registraevento.h"
#include "common/sockets/sockets.h"
#include "common/strutils/strutils.h"
#include "common/tiempos/tiempos.h"
#include "gateway/datosusuario.h"
#include "gateway/estado.h"
#include "gateway/inicio.h"
#include "gateway/recarga.h"
#include "gateway/relay.h"
#include "gateway/rutas.h"
#include "platform/errores.h"

namespace {

// What ProxyTh hands to each new connection thread.  One record serves every
// connection: ProxyTh reuses it only after the thread has copied it and counted
// itself in g_nAccept (it posts `sem`, or raises `tomado` when no semaphore could be
// made).
struct Traspaso {
  DatosAccept datos;
  int indice;  // position in g_EntornoProxy of the listener the call arrived on
  Semaforo* sem;
  std::atomic<int> tomado;
};

// A descriptor held in reserve for the accept loop: when the process runs out of
// descriptors, accept() fails and the caller would stay in the backlog, keeping the
// listener ready and the loop spinning.  Giving this one up lets the loop take the
// caller off the backlog and close it.  Only the ProxyTh thread touches it.
int g_fdReserva = -1;

void TomaReserva() {
  if (g_fdReserva < 0) g_fdReserva = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// 500 calls in relay hold a thousand sockets, and up to 40 calls in their set-up
// phase more: beyond the usual soft limit of 1024 descriptors.  The soft limit is
// raised as far as the hard one allows.
void AmpliaLimiteDescriptores() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
    Alarma(2, "[ProxyTh]setrlimit(RLIMIT_NOFILE) error: %s\n", strerror(errno));
}

// accept() failures that a busy gateway meets in normal work (the caller gave up,
// a signal, the process or system ran out of something) as opposed to a misuse of
// the call, which is logged with its cause.
bool ErrorAcceptEsperado(int err) {
  switch (err) {
    case EAGAIN:
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case EPERM:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Out of descriptors: take the waiting caller off the backlog with the reserve and
// close it at once (it gets nothing, as under the flood rule).
void DescartaConReserva(int escucha) {
  if (g_fdReserva < 0) return;
  sockets::Cierra(g_fdReserva);
  g_fdReserva = -1;
  sockets::Cierra(accept4(escucha, nullptr, nullptr, SOCK_CLOEXEC));
  TomaReserva();
}

// Position in g_EntornoProxy of the listener entry that `e` was opened for; both the
// address and the port of an entry are unique in a configuration.
int IndiceListener(const Escucha& e, int porDefecto) {
  for (int i = 0; i < g_EntornoProxy.nPuertos; ++i) {
    const PuertoEscucha& p = g_EntornoProxy.puertos[i];
    if (p.puerto == e.puerto && std::strcmp(p.ipEscucha, e.ip) == 0) return i;
  }
  return porDefecto;
}

int Contador(int& n) { return std::atomic_ref<int>(n).load(std::memory_order_relaxed); }

// Changes a counter under its lock; the lock-free readers see it through atomic_ref.
int Suma(std::mutex& cs, int& n, int delta) {
  std::lock_guard<std::mutex> lock(cs);
  return std::atomic_ref<int>(n).fetch_add(delta, std::memory_order_relaxed) + delta;
}

void RechazaConExceso(int sock, const char* texto) {
  if (texto != nullptr) RegistraEvento(nullptr, texto);
  EnviarLiberacion(sock, LIB_EXCESO_CONEXIONES, nullptr);
  sockets::Cierra(sock);
}

// Starts the connection thread of `sock` and waits until it has taken its record.
void LanzaConexion(Traspaso& traspaso) {
  Semaforo* sem = nullptr;
  if (SemaforoCrea(&sem) == 0) {
    RegistraEvento(nullptr, "sem_init");
    sem = nullptr;
  }
  traspaso.sem = sem;
  traspaso.tomado.store(0, std::memory_order_relaxed);
  std::thread hilo;
  if (LanzaThread(&hilo, ConexionTh, &traspaso) == 0) {
    RegistraEvento(nullptr, "Error al crear el thread");
    if (sem != nullptr) SemaforoCierra(sem);
    RechazaConExceso(traspaso.datos.sock, nullptr);
    return;
  }
  if (sem != nullptr) {
    SemaforoEspera(sem);
    SemaforoCierra(sem);
  } else {
    traspaso.tomado.wait(0, std::memory_order_acquire);
  }
  if (hilo.joinable()) hilo.detach();
}

// One accepted call: journal, the limit of calls in relay, the connection thread.
void AtiendeConexion(Traspaso& traspaso, int sock, const char* ip, int indice) {
  std::memset(&traspaso.datos, 0, sizeof traspaso.datos);
  traspaso.datos.sock = sock;
  CopiaAcotada(traspaso.datos.ip, ip, sizeof traspaso.datos.ip);
  traspaso.indice = indice;
  if (IpConTraza(ip)) {
    const PuertoEscucha& p = g_EntornoProxy.puertos[indice];
    RegistraEventoF(nullptr, "%s:%d - Nueva conexion (ip:%s)", p.ipEscucha, p.puerto, ip);
  }
  if (Contador(g_nConexiones) > MAX_SOCKETS_CONNECT) {
    RechazaConExceso(sock, "Demasiadas conexiones:MAX_SOCKETS_CONNECT");
    return;
  }
  LanzaConexion(traspaso);
}

// Settings read from the environment once the listeners are open.
void LeeEntorno() {
  g_bHostActivo = getenv("HOST_ACT") != nullptr;
  if (const char* t = getenv("TCHECK_CFG")) {
    Alarma(1, "[ProxyTh][getenv][TCHECK_CFG=%s]\n", t);
    // A negative period would make no sense as a wait: it means no watcher.
    const long minutos = strtol(t, nullptr, 10);
    g_nMinutosCfg = minutos <= 0 ? 0 : static_cast<int>(std::min<long>(minutos, INT_MAX - 1));
  }
}

void LeeCheckDns() {
  if (const char* d = getenv("CHECK_DNS")) {
    Alarma(1, "[ProxyTh][getenv][CHECK_DNS=%s]\n", d);
    g_bCheckDns = strtol(d, nullptr, 10) != 0;
  }
}

// Starts the configuration watcher when TCHECK_CFG asks for one.  The time-out of
// the wait on the listeners: one period and a minute, so that a change the watcher
// staged is applied even when no call arrives; -1 (none) without a watcher.
int LanzaVigilante() {
  if (g_nMinutosCfg == 0) return -1;
  std::thread hilo;
  if (LanzaThread(&hilo, DetectaCambioCfgTh, &g_nMinutosCfg) == 0) {
    RegistraEvento(nullptr, "Error al iniciar la tarea para detectar cambios en la configuracion");
    return -1;
  }
  hilo.detach();
  const int timeout = mvl::tiempos::EscaladoMs(mvl::tiempos::kMinuto * (g_nMinutosCfg + 1));
  Alarma(2, "[PollFdSet][tout=%d]\n", timeout);
  return timeout;
}

// Applies a configuration the watcher left pending, once no connection thread is in
// its set-up phase (which reads the routes).  While it waits no call is accepted.
// Returns the new number of open listeners.
int AplicaPendiente(TablaEscucha tabla, int nEscuchas) {
  std::lock_guard<std::mutex> lock(g_csCfg);
  if (g_pEntornoNuevo == nullptr) return nEscuchas;
  Alarma(2, "[ProxyTh][AplicarConfiguracion][g_nAccept=%d]\n", Contador(g_nAccept));
  int espera = 0;
  while (Contador(g_nAccept) > 0 && espera < mvl::tiempos::kMaxPasosRecarga) {
    std::this_thread::sleep_for(mvl::tiempos::Escalado(mvl::tiempos::kPasoRecarga));
    ++espera;
  }
  if (espera >= mvl::tiempos::kMaxPasosRecarga) {
    Alarma(1, "[ProxyTh][AplicarConfiguracion][tout][espera=%d]\n", espera);
    return nEscuchas;
  }
  Alarma(2, "[ProxyTh][AplicarConfiguracion][espera=%d]\n", espera);
  return AplicaCfg(tabla, nEscuchas);
}

// One listener per entry of the running configuration, in its order; one that cannot
// open is skipped (its own journal line says why) and takes no table entry.
int AbreEscuchas(TablaEscucha tabla) {
  int n = 0;
  for (int i = 0; i < g_EntornoProxy.nPuertos; ++i) {
    const PuertoEscucha& p = g_EntornoProxy.puertos[i];
    if (ConectaEscucha(&tabla[n], p.puerto, p.ipEscucha) >= 0) ++n;
  }
  return n;
}

}  // namespace

int ConectaEscucha(Escucha* entrada, uint16_t puerto, const char* ip) {
  char textoPuerto[8];
  snprintf(textoPuerto, sizeof textoPuerto, "%u", static_cast<unsigned>(puerto));
  const bool todas = ip == nullptr || ip[0] == '\0';
  if (ip == nullptr) ip = "";
  Alarma(2, "[ConectaEscucha]getaddrinfo [%s:%s]\n", todas ? "NULL" : ip, textoPuerto);

  addrinfo pista{};
  pista.ai_family = AF_INET;
  pista.ai_socktype = SOCK_STREAM;
  pista.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(todas ? nullptr : ip, textoPuerto, &pista, &res);
  if (rc != 0 || res == nullptr) {
    RegistraEventoF(nullptr, "[%s:%s] error en getaddrinfo(): %s", ip, textoPuerto,
                    TextoErrorSistema(rc != 0 ? rc : EAI_NONAME));
    if (res != nullptr) freeaddrinfo(res);
    return -1;
  }
  Socket s(socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol));
  if (!s.valido()) {
    RegistraEventoF(nullptr, "[%s:%d] error en socket(). WSALE:%d", ip, puerto, errno);
    freeaddrinfo(res);
    return -1;
  }
  // Lets a restarted gateway bind while the calls of the last run are still in
  // TIME_WAIT; on Linux it never lets two listeners share the port.
  const int uno = 1;
  setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &uno, sizeof uno);
  const int rb = bind(s.fd(), res->ai_addr, res->ai_addrlen);
  const int errBind = errno;
  freeaddrinfo(res);
  if (rb != 0) {
    RegistraEventoF(nullptr, "[%s:%d] error en bind(). WSAGE:%d", ip, puerto, errBind);
    return -1;
  }
  ActivarKeepAlive(s.fd());
  if (listen(s.fd(), SOMAXCONN) != 0) {
    RegistraEventoF(nullptr, "[%s:%d] error en listen(). WSALE:%d", ip, puerto, errno);
    return -1;
  }
  entrada->sock = s.suelta();
  entrada->puerto = puerto;
  CopiaAcotada(entrada->ip, ip, sizeof entrada->ip);
  RegistraEventoF(nullptr, "LISTEN [%s:%d][socket %d]", ip, puerto, entrada->sock);
  return entrada->sock;
}

int AceptaConexion(int escucha, const ConjuntoFd* set, char* ip) {
  if (!ConjuntoFdActivo(escucha, set, kFdLectura)) return -1;
  sockaddr_in dir{};
  socklen_t largo = sizeof dir;
  const int sock = accept4(escucha, reinterpret_cast<sockaddr*>(&dir), &largo, SOCK_CLOEXEC);
  if (sock < 0) {
    const int err = errno;
    RegistraEventoF(nullptr, "Listen %d: accept error", escucha);
    if (err == EMFILE || err == ENFILE) DescartaConReserva(escucha);
    if (!ErrorAcceptEsperado(err)) Alarma(1, "[AceptaConexion]accept(%d): %s\n", escucha, strerror(err));
    return -1;
  }
  ip[0] = '\0';
  if (dir.sin_family != AF_INET || inet_ntop(AF_INET, &dir.sin_addr, ip, kLargoIp) == nullptr) ip[0] = '\0';
  Alarma(2, "IP:%s listen: %d conectado con socket:%d\n", ip, escucha, sock);
  ActivarKeepAlive(sock);
  return sock;
}

void ConexionTh(void* arg) {
  auto* traspaso = static_cast<Traspaso*>(arg);
  DatosAccept acepta = traspaso->datos;
  const int indice = traspaso->indice;
  Semaforo* sem = traspaso->sem;
  // The count includes this thread; the flood rule judges it as it stood then.
  const int enApertura = Suma(g_csAccept, g_nAccept, 1);
  if (sem != nullptr) {
    SemaforoPublica(sem);
  } else {
    traspaso->tomado.store(1, std::memory_order_release);
    traspaso->tomado.notify_one();
  }
  // From here on ProxyTh may reuse its record.

  if (enApertura > kMaxEnApertura) {
    RegistraEventoF(nullptr, "Bombing en Accept(%s). No se acepta", acepta.ip);
    Suma(g_csAccept, g_nAccept, -1);
    sockets::Cierra(acepta.sock);
    return;
  }

  DatosAccept destino{};
  destino.sock = -1;
  ClaveLog clave{};
  const int r = AbrirConexion(indice, &acepta, &destino, &clave);
  Suma(g_csAccept, g_nAccept, -1);

  if (destino.sock != -1 && r > 0) {
    {
      std::lock_guard<std::mutex> lock(g_csConexiones);
      const int n = std::atomic_ref<int>(g_nConexiones).fetch_add(1, std::memory_order_relaxed) + 1;
      TrazaConexion("Con", &acepta, &destino, n, &clave);
    }
    while (ManejaSocketsConnectTh(&acepta, &destino, &clave) != 0) {
    }
    {
      std::lock_guard<std::mutex> lock(g_csConexiones);
      const int n = std::atomic_ref<int>(g_nConexiones).fetch_sub(1, std::memory_order_relaxed) - 1;
      TrazaConexion("Des", &acepta, &destino, n, &clave);
    }
  }
  sockets::Cierra(destino.sock);
  sockets::Cierra(acepta.sock);
}

int ProxyTh() {
  Alarma(2, "[ProxyTh][NumHost=%d]\n", g_EntornoProxy.nPuertos);
  AmpliaLimiteDescriptores();
  static TablaEscucha tabla{};
  int nEscuchas = AbreEscuchas(tabla);
  Alarma(2, "[Entornos %d]:%d listen\n", g_EntornoProxy.nPuertos, nEscuchas);
  if (nEscuchas == 0) return -1;

  LeeEntorno();
  // The three locks are process-wide objects: they exist before any thread starts
  // and outlive every thread that takes them.
  const int timeout = LanzaVigilante();
  LeeCheckDns();

  Traspaso traspaso{};
  ConjuntoFd set;
  for (;;) {
    TomaReserva();  // again after a shortage of descriptors used it up
    ConjuntoFdVacia(&set);
    for (int i = 0; i < nEscuchas; ++i) ConjuntoFdAnade(tabla[i].sock, &set, kFdLectura);
    const int listos = PollFdSet(&set, timeout);
    if (listos == -1) {
      RegistraEvento(nullptr, "Tabla de descriptores erronea!.");
      break;
    }
    for (int i = 0; listos > 0 && i < nEscuchas; ++i) {
      char ip[kLargoIp];
      const int sock = AceptaConexion(tabla[i].sock, &set, ip);
      if (sock < 0) continue;
      AtiendeConexion(traspaso, sock, ip, IndiceListener(tabla[i], i));
    }
    if (timeout == -1) continue;  // no watcher: nothing is ever pending
    nEscuchas = AplicaPendiente(tabla, nEscuchas);
    if (nEscuchas == 0) {
      RegistraEvento(nullptr, "Tabla de descriptores vacia!.");
      break;
    }
  }
  xEndProxy();
  return -1;
}
