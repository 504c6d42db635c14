#include "gateway/escuchas.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/alarma/alarma.h"
#include "common/sockets/red.h"
#include "common/sockets/resolucion.h"
#include "common/sockets/sinespera.h"
#include "common/sockets/sockets.h"
#include "common/strutils/strutils.h"
#include "events/registraevento.h"
#include "gateway/estado.h"
#include "gateway/rutas.h"
#include "platform/errores.h"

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
  // TIME_WAIT, and never lets two listeners share the port.  Only the first address
  // the resolver gives is tried.
  sockets::ReservaPuerto(s.fd());
  if (bind(s.fd(), reinterpret_cast<const sockaddr*>(&dirs.front()), sizeof dirs.front()) != 0) {
    RegistraEventoF(nullptr, "[%s:%d] error en bind(). WSAGE:%d", ip, puerto, sockets::UltimoError());
    return -1;
  }
  ActivarKeepAlive(s.fd());
  if (listen(s.fd(), SOMAXCONN) != 0) {
    RegistraEventoF(nullptr, "[%s:%d] error en listen(). WSALE:%d", ip, puerto, sockets::UltimoError());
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
    if (sockets::Bloquearia(err)) {  // nobody waiting: no accept failed
      errno = err;
      return -1;
    }
    RegistraEventoF(nullptr, "Listen %d: accept error", escucha);
    // Out of descriptors: the waiting caller is taken off the backlog with the
    // reserve and closed at once (it gets nothing, as under the flood rule).
    if (err == sockets::kErrSinDescriptores || err == sockets::kErrSinDescriptoresSistema)
      sockets::DescartaConReserva(escucha);
    if (!sockets::FalloAceptaHabitual(err))
      Alarma(1, "[AceptaConexion]accept(%d): %s\n", escucha, TextoErrorSistema(err));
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
