// Windows's side of the loop's back ends: the level-triggered one only (Windows has
// no epoll), on WSAPoll; a loopback socket pair wakes it, since WSAPoll waits on
// sockets alone; WSAPoll's bits in the loop's terms.
#include <cerrno>

#include "common/sockets/red.h"
#include "common/sockets/sinespera.h"
#include "common/sockets/sockets.h"
#include "gateway/motor/sondeo.h"
#include "gateway/motor/sondeo_poll.h"

// Whatever was asked for, the poll() back end: the one there is.
std::unique_ptr<Sondeo> NuevoSondeo(TipoSondeo) { return NuevoSondeoPoll(); }

// ---- the wake-up: a loopback connection, written at one end and read at the other ----

Despertador::~Despertador() {
  sockets::Cierra(static_cast<SocketFd>(lectura_));
  sockets::Cierra(static_cast<SocketFd>(escritura_));
}

bool Despertador::Crea() {
  // The socket layer starts once per process, whoever makes the first loop.
  if (TCP_Init() != 0) {
    errno = sockets::UltimoError();
    return false;
  }
  SocketFd par[2];
  if (const int err = sockets::Par(par); err != 0) {
    errno = err;
    return false;
  }
  // Neither end ever waits: a full connection already holds a pending wake-up, and an
  // empty one has none to consume.
  if (sockets::NoBloqueante(par[0], true) != 0 || sockets::NoBloqueante(par[1], true) != 0) {
    errno = sockets::UltimoError();
    sockets::Cierra(par[0]);
    sockets::Cierra(par[1]);
    return false;
  }
  lectura_ = par[0];
  escritura_ = par[1];
  return true;
}

void Despertador::Avisa() {
  const char uno = 1;
  // A full connection (never reached in practice) leaves a wake-up already pending.
  sockets::Envia(static_cast<SocketFd>(escritura_), &uno, 1);
}

void Despertador::Consume() {
  char bytes[64];
  // Every wake-up rung so far counts as the one the wait reported.
  while (sockets::Recibe(static_cast<SocketFd>(lectura_), bytes, sizeof bytes).valor == static_cast<ssize_t>(sizeof bytes)) {
  }
}

// ---- WSAPoll ----

namespace sondeo_poll {

int Sondea(pollfd* entradas, std::size_t n, int plazoMs) {
  const int r = WSAPoll(entradas, static_cast<ULONG>(n), plazoMs < 0 ? -1 : plazoMs);
  if (r == SOCKET_ERROR) {
    const int err = WSAGetLastError();
    errno = err == WSAEINTR ? EINTR : err;
    return -1;
  }
  return r;
}

short Eventos(Bucle::Interes interes) {
  short ev = 0;
  // WSAPoll takes only these two (any other bit is an invalid argument); it reports a
  // hang-up and an error whatever was asked, so kCierre alone asks for nothing more.
  if (interes & Bucle::kLectura) ev |= POLLRDNORM;
  if (interes & Bucle::kEscritura) ev |= POLLWRNORM;
  return ev;
}

Bucle::Listo Listo(short revents) {
  Bucle::Listo l = 0;
  if (revents & POLLRDNORM) l |= Bucle::kLegible;
  if (revents & POLLWRNORM) l |= Bucle::kEscribible;
  // WSAPoll reports the peer's close as a hang-up, readable or not: the end of the
  // peer's stream, for the reader to take.
  if (revents & POLLHUP) l |= Bucle::kLegible | Bucle::kCerrado;
  if (revents & (POLLERR | POLLNVAL)) l |= Bucle::kFallo;
  return l;
}

}  // namespace sondeo_poll
