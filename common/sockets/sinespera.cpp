/*
 * Linux socket calls for the event loops. Each passes MSG_DONTWAIT (and MSG_NOSIGNAL on sends),
 * retries EINTR, and packs the result and errno through De. A single /dev/null descriptor is kept
 * in an atomic and given up only when accept runs out of descriptors, so the waiting caller can be
 * taken off and closed.
 */
#include "common/sockets/sinespera.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace sockets {

namespace {

// The result of a call that answers -1 and errno on failure.
Resultado De(ssize_t r) { return {r, r < 0 ? errno : 0}; }

// Every loop's accept side may give it up and take it again: whoever takes it from
// here owns it.
std::atomic<int> g_fdReserva{-1};

}  // namespace

Resultado NuevoSocket() { return De(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)); }

Resultado EmpiezaConexion(int fd, const sockaddr_in& dir) {
  if (connect(fd, reinterpret_cast<const sockaddr*>(&dir), sizeof dir) == 0) return {0, 0};
  const int err = errno;
  // A non-blocking connect normally answers EINPROGRESS; the loop learns the outcome later through
  // writability and ErrorPendiente.
  return err == EINPROGRESS ? Resultado{0, 0} : Resultado{-1, err};
}

Resultado EnviaSinEspera(int fd, const void* buf, size_t n) {
  ssize_t r;
  do {
    r = send(fd, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (r < 0 && errno == EINTR);
  return De(r);
}

Resultado EnviaConMas(int fd, const void* buf, size_t n) {
  ssize_t r;
  do {
    // MSG_MORE holds the bytes in the kernel until a send without it, Empuja or CierraEnvio.
    r = send(fd, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT | MSG_MORE);
  } while (r < 0 && errno == EINTR);
  return De(r);
}

Resultado Empuja(int fd) {
  const int no = 0;
  // Clearing TCP_CORK pushes whatever MSG_MORE left pending, even when the cork was never set.
  return De(setsockopt(fd, IPPROTO_TCP, TCP_CORK, &no, sizeof no));
}

Resultado CierraEnvio(int fd) { return De(shutdown(fd, SHUT_WR)); }

Resultado RecibeSinEspera(int fd, void* buf, size_t n) {
  ssize_t r;
  do {
    r = recv(fd, buf, n, MSG_DONTWAIT);
  } while (r < 0 && errno == EINTR);
  return De(r);
}

Resultado MiraSinEspera(int fd, void* buf, size_t n) {
  ssize_t r;
  do {
    r = recv(fd, buf, n, MSG_DONTWAIT | MSG_PEEK);
  } while (r < 0 && errno == EINTR);
  return De(r);
}

Resultado PorLeer(int fd) {
  int n = 0;
  if (ioctl(fd, FIONREAD, &n) != 0) return {-1, errno};
  return {n, 0};
}

Resultado ErrorPendiente(int fd) {
  int err = 0;
  socklen_t largo = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &largo) != 0) return {-1, errno};
  return {err, 0};
}

Resultado Acepta(int escucha, sockaddr_in* dir) {
  socklen_t largo = sizeof *dir;
  return De(accept4(escucha, reinterpret_cast<sockaddr*>(dir), &largo, SOCK_NONBLOCK | SOCK_CLOEXEC));
}

bool FalloAceptaHabitual(int err) {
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

Resultado Sustituye(int fd, int nuevo) {
  // dup3 closes fd and makes that number name nuevo's socket in one step, so the number is never
  // free for another thread. nuevo's own number is closed either way; on failure fd still names
  // the old socket.
  const int r = dup3(nuevo, fd, O_CLOEXEC);
  const int err = r < 0 ? errno : 0;
  close(nuevo);
  return {fd, err};
}

void TomaReserva() {
  // The relaxed check only saves the open; the compare-exchange below decides who installs the
  // reserve.
  if (g_fdReserva.load(std::memory_order_relaxed) >= 0) return;
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int ninguna = -1;
  // Another thread took one meanwhile: one reserve is enough.
  if (fd >= 0 && !g_fdReserva.compare_exchange_strong(ninguna, fd)) Cierra(fd);
}

bool DescartaConReserva(int escucha) {
  // exchange takes the reserve, so two loops cannot both close it.
  const int reserva = g_fdReserva.exchange(-1);
  if (reserva < 0) return false;
  Cierra(reserva);
  // Closing the reserve frees one descriptor so this accept can succeed, and its socket is closed
  // at once; a -1 from accept is ignored by Cierra.
  Cierra(accept4(escucha, nullptr, nullptr, SOCK_CLOEXEC));
  TomaReserva();
  return true;
}

Resultado AmpliaLimiteDescriptores() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return {0, 0};
  lim.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return {-1, errno};
  return {0, 0};
}

}  // namespace sockets
