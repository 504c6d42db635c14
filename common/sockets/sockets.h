// The socket layer's start and the thin wrappers every module makes, sends, waits on
// and closes its sockets with.  One source per system: sockets.cpp (Linux) and
// sockets_win.cpp (Winsock 2.2).  Every wrapper answers its result with the error
// captured at once: errno on Linux, WSAGetLastError() on Windows.
#pragma once

#include <cstddef>
#include <sys/types.h>
#include <utility>

#include "common/sockets/red.h"

// Starts the socket layer once per process (later calls return 0 at once).  On
// Linux it checks that an IPv4 stream socket can be made and makes sure that a
// peer's close can never end the process with SIGPIPE; on Windows it is WSAStartup
// for version 2.2 and the check of the protocol catalogue for TCP over IPv4.  0 when
// usable, -1 after a message on stdout.
int TCP_Init();

namespace sockets {

// Result of a system call with its error captured at once.
struct Resultado {
  ssize_t valor;
  int err;
};

// A new socket (close-on-exec, not inherited by child processes).  kSinSocket and
// `*err` on failure.
SocketFd Crea(int familia, int tipo, int protocolo, int* err);

// Sends all n bytes, going on after short writes, never raising SIGPIPE.  valor is
// the number of bytes sent: n, or fewer when the connection failed (err says why).
Resultado EnviaTodo(SocketFd fd, const void* buf, size_t n);

// One send() that never raises SIGPIPE, retried on EINTR.  On a non-blocking socket
// it may send part, or fail with kErrBloquearia.
Resultado Envia(SocketFd fd, const void* buf, size_t n);

// One recv(), retried on EINTR.
Resultado Recibe(SocketFd fd, void* buf, size_t n);

// One sendto() of a datagram.
Resultado EnviaA(SocketFd fd, const void* buf, size_t n, const sockaddr* destino, socklen_t largo);

// Two connected stream sockets of this process: a Unix socket pair on Linux, a
// loopback TCP connection on Windows (which has no socket pairs).  Close-on-exec, not
// inherited, blocking.  0, or the error.
int Par(SocketFd par[2]);

// accept(): the new socket is close-on-exec, not inherited, and blocking whatever the
// listener is.  `dir` may be null.  kSinSocket and `*err` on failure.
SocketFd Acepta(SocketFd escucha, sockaddr_in* dir, int* err);

// Non-blocking mode on or off.  0, or the error.
int NoBloqueante(SocketFd fd, bool si);

// An int socket option (SO_REUSEADDR, SO_KEEPALIVE, TCP_NODELAY, SO_BROADCAST, ...).
// 0, or the error.
int PonOpcion(SocketFd fd, int nivel, int nombre, int valor);

// A listening socket's claim on its port, set before bind().  Linux: SO_REUSEADDR, so
// that a restarted listener binds while connections of its previous life linger in
// TIME_WAIT (a port with a live listener stays refused there).  Windows:
// SO_EXCLUSIVEADDRUSE, since its SO_REUSEADDR would let a second process take a port
// that a live listener holds.  0, or the error.
int ReservaPuerto(SocketFd fd);

// SO_LINGER on (for `segundos`) or off.  0, or the error.
int PonLinger(SocketFd fd, bool activo, int segundos);

// The bytes waiting to be read (FIONREAD).  0, or the error.
int Pendientes(SocketFd fd, size_t* n);

// poll() over the system's own: WSAPoll on Windows, which does not wait when given
// no socket, so this sleeps then as poll() does.  The number of sockets with events,
// 0 on time-out, -1 with the error in UltimoError().  Retried on EINTR with the time
// left.
int Espera(pollfd* fds, size_t n, int timeoutMs);

// The system's text for a socket error code, line breaks kept, into `buf` (empty when
// the system has none); `buf`.
const char* TextoError(int codigo, char* buf, size_t n);

// A spare descriptor, held for the day the process runs out of them: giving it up
// lets one more socket be accepted (and closed).  -1 where there is no descriptor
// table to run out of (Windows) or it cannot be had.
int AbreReserva();
void CierraReserva(int reserva);

// Closes when fd >= 0; errors are of no use to the caller.
void Cierra(SocketFd fd);

// Gives up a TCP connection that its owner (a library that reads it) still holds and
// will close: a wait on it finds it ended at once, and its close then resets it, so
// nothing the kernel still holds for a peer that does not read is kept for it.
void Desecha(int fd);

}  // namespace sockets

// Owns one socket and closes it on destruction.  Move-only: a leaked socket in a
// gateway with 500 calls is an outage.
class Socket {
 public:
  Socket() = default;
  explicit Socket(SocketFd fd) : fd_(fd) {}
  ~Socket() { sockets::Cierra(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, kSinSocket)) {}
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      sockets::Cierra(fd_);
      fd_ = std::exchange(o.fd_, kSinSocket);
    }
    return *this;
  }
  SocketFd fd() const { return fd_; }
  bool valido() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  SocketFd suelta() { return std::exchange(fd_, kSinSocket); }
  void cierra() { sockets::Cierra(std::exchange(fd_, kSinSocket)); }

 private:
  SocketFd fd_ = kSinSocket;
};
