#include "gateway/escuchas.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/alarma/alarma.h"
#include "common/sockets/resolucion.h"
#include "common/sockets/sinespera.h"
#include "common/sockets/sockets.h"
#include "common/strutils/strutils.h"
#include "events/registraevento.h"
#include "gateway/estado.h"
#include "gateway/rutas.h"
#include "platform/errores.h"

namespace {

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

}  // namespace

void TomaReserva() { sockets::TomaReserva(); }

int IndiceListener(const Escucha& e, int porDefecto) {
  for (int i = 0; i < g_EntornoProxy.nPuertos; ++i) {
    const PuertoEscucha& p = g_EntornoProxy.puertos[i];
    if (p.puerto == e.puerto && std::strcmp(p.ipEscucha, e.ip) == 0) return i;
  }
  return porDefecto;
}

int ConectaEscucha(Escucha* entrada, uint16_t puerto, const char* ip) {
  char textoPuerto[8];
  snprintf(textoPuerto, sizeof textoPuerto, "%u", static_cast<unsigned>(puerto));
  const bool todas = ip == nullptr || ip[0] == '\0';
  if (ip == nullptr) ip = "";
  Alarma(2, "[ConectaEscucha]getaddrinfo [%s:%s]\n", todas ? "NULL" : ip, textoPuerto);

  std::vector<sockaddr_in> dirs;
  const int rc = sockets::ResuelveIPv4(ip, puerto, &dirs, true);
  if (rc != 0) {
    RegistraEventoF(nullptr, "[%s:%s] error en getaddrinfo(): %s", ip, textoPuerto, TextoErrorSistema(rc));
    return -1;
  }
  const sockets::Resultado nuevo = sockets::NuevoSocket();
  Socket s(static_cast<int>(nuevo.valor));
  if (!s.valido()) {
    RegistraEventoF(nullptr, "[%s:%d] error en socket(). WSALE:%d", ip, puerto, nuevo.err);
    return -1;
  }
  // Lets a restarted gateway bind while the calls of the last run are still in
  // TIME_WAIT; on Linux it never lets two listeners share the port.  Only the first
  // address the resolver gives is tried.
  const int uno = 1;
  setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &uno, sizeof uno);
  if (bind(s.fd(), reinterpret_cast<const sockaddr*>(&dirs.front()), sizeof dirs.front()) != 0) {
    RegistraEventoF(nullptr, "[%s:%d] error en bind(). WSAGE:%d", ip, puerto, errno);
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

int AceptaConexion(int escucha, char* ip, uint32_t* ipRed) {
  sockaddr_in dir{};
  const sockets::Resultado r = sockets::Acepta(escucha, &dir);
  const int sock = static_cast<int>(r.valor);
  if (sock < 0) {
    const int err = r.err;
    if (err == EAGAIN || err == EWOULDBLOCK) {  // nobody waiting: no accept failed
      errno = err;
      return -1;
    }
    RegistraEventoF(nullptr, "Listen %d: accept error", escucha);
    // Out of descriptors: the waiting caller is taken off the backlog with the
    // reserve and closed at once (it gets nothing, as under the flood rule).
    if (err == EMFILE || err == ENFILE) sockets::DescartaConReserva(escucha);
    if (!ErrorAcceptEsperado(err)) Alarma(1, "[AceptaConexion]accept(%d): %s\n", escucha, strerror(err));
    errno = err;
    return -1;
  }
  ip[0] = '\0';
  *ipRed = 0;
  if (dir.sin_family == AF_INET) {
    *ipRed = dir.sin_addr.s_addr;
    if (inet_ntop(AF_INET, &dir.sin_addr, ip, kLargoIp) == nullptr) ip[0] = '\0';
  }
  Alarma(2, "IP:%s listen: %d conectado con socket:%d\n", ip, escucha, sock);
  // The listener's keep-alive (set when it was opened) is inherited by every socket
  // it accepts: no system call per caller for it.
  return sock;
}
