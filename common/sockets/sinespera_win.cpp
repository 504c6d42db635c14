// The event loops' socket calls on Windows (Winsock 2.2).  Sockets are kernel handles
// with no per-process table to run out of, so there is no reserve to hold and no
// limit to raise; a handle's number cannot be chosen either, so a replaced socket
// gets a number of its own.
#include "common/sockets/sinespera.h"

#include <climits>

namespace sockets {

namespace {

SOCKET Nativo(int fd) { return static_cast<SOCKET>(static_cast<intptr_t>(fd)); }

int Acota(size_t n) { return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n); }

// Whether a wait of no time finds `eventos` on the socket: 0 yes, or the error
// (WSAEWOULDBLOCK when it is not ready).  A handle that is no socket (any more)
// shows POLLNVAL, and the call that follows says why.  *fallo tells whether the wait
// saw the connection failed (POLLERR).
int Listo(int fd, short eventos, bool* fallo = nullptr) {
  pollfd p = EntradaEspera(fd, eventos);
  const int r = WSAPoll(&p, 1, 0);
  if (r == SOCKET_ERROR) return WSAGetLastError();
  if (fallo != nullptr) *fallo = (p.revents & POLLERR) != 0;
  return r == 0 ? WSAEWOULDBLOCK : 0;
}

// A new socket made non-blocking; the socket is closed when that fails.
Resultado NoBloqueanteONada(SocketFd s, int err) {
  if (s == kSinSocket) return {-1, err};
  if (const int e = NoBloqueante(s, true); e != 0) {
    Cierra(s);
    return {-1, e};
  }
  return {s, 0};
}

}  // namespace

Resultado NuevoSocket() {
  int err = 0;
  const SocketFd s = Crea(AF_INET, SOCK_STREAM, 0, &err);
  return NoBloqueanteONada(s, err);
}

Resultado EmpiezaConexion(int fd, const sockaddr_in& dir) {
  if (connect(Nativo(fd), reinterpret_cast<const sockaddr*>(&dir), sizeof dir) == 0) return {0, 0};
  const int err = WSAGetLastError();
  return err == WSAEWOULDBLOCK ? Resultado{0, 0} : Resultado{-1, err};
}

Resultado EnviaSinEspera(int fd, const void* buf, size_t n) {
  if (const int err = Listo(fd, POLLWRNORM); err != 0) return {-1, err};
  return Envia(fd, buf, n);
}

// Winsock has no way to hold a send for the next one: the bytes go as they come.
Resultado EnviaConMas(int fd, const void* buf, size_t n) { return EnviaSinEspera(fd, buf, n); }

Resultado Empuja(int) { return {0, 0}; }

Resultado CierraEnvio(int fd) {
  if (shutdown(Nativo(fd), SD_SEND) == 0) return {0, 0};
  return {-1, WSAGetLastError()};
}

Resultado RecibeSinEspera(int fd, void* buf, size_t n) {
  for (;;) {
    bool fallo = false;
    if (const int err = Listo(fd, POLLRDNORM, &fallo); err != 0) return {-1, err};
    const int r = recv(Nativo(fd), static_cast<char*>(buf), Acota(n), 0);
    // A connection the wait saw failed never reads as a clean end: where the error
    // was taken off the socket before the receive could answer it (Wine's wait does
    // that with a reset), it is a reset.
    if (r == 0 && fallo) {
      const Resultado pendiente = ErrorPendiente(fd);
      return {-1, pendiente.valor > 0 ? static_cast<int>(pendiente.valor) : WSAECONNRESET};
    }
    if (r != SOCKET_ERROR) return {r, 0};
    const int err = WSAGetLastError();
    if (err != WSAEINTR) return {-1, err};
  }
}

Resultado MiraSinEspera(int fd, void* buf, size_t n) {
  for (;;) {
    if (const int err = Listo(fd, POLLRDNORM); err != 0) return {-1, err};
    const int r = recv(Nativo(fd), static_cast<char*>(buf), Acota(n), MSG_PEEK);
    if (r != SOCKET_ERROR) return {r, 0};
    const int err = WSAGetLastError();
    if (err != WSAEINTR) return {-1, err};
  }
}

Resultado PorLeer(int fd) {
  size_t n = 0;
  if (const int err = Pendientes(fd, &n); err != 0) return {-1, err};
  return {static_cast<ssize_t>(n), 0};
}

Resultado ErrorPendiente(int fd) {
  int err = 0;
  int largo = sizeof err;
  if (getsockopt(Nativo(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &largo) != 0)
    return {-1, WSAGetLastError()};
  return {err, 0};
}

Resultado Acepta(int escucha, sockaddr_in* dir) {
  int err = 0;
  const SocketFd s = Acepta(static_cast<SocketFd>(escucha), dir, &err);
  return NoBloqueanteONada(s, err);
}

bool FalloAceptaHabitual(int err) {
  switch (err) {
    case WSAEWOULDBLOCK:
    case WSAECONNRESET:  // the caller reset the connection before it was taken
    case WSAEINTR:
    case WSAEMFILE:
    case WSAENOBUFS:
    case WSAENETDOWN:
      return true;
    default:
      return false;
  }
}

Resultado Sustituye(int fd, int nuevo) {
  Cierra(fd);
  return {nuevo, 0};
}

void TomaReserva() {}

bool DescartaConReserva(int) { return false; }

Resultado AmpliaLimiteDescriptores() { return {0, 0}; }

}  // namespace sockets
