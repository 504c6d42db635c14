/*
 * Linux socket layer. TCP_Init runs its probe once, guarded by an atomic flag and a mutex. Every
 * wrapper retries EINTR and returns the errno seen right after the call. Sends pass MSG_NOSIGNAL,
 * new descriptors are close-on-exec, and Espera recomputes the time left after each interrupted
 * poll.
 */
#include "common/sockets/sockets.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
std::atomic<bool> g_bTcpIniciado{false};
std::mutex g_mtxTcpInit;
}  // namespace

int TCP_Init() {
  // The acquire load pairs with the release store below, so a caller seeing true also sees SIGPIPE
  // ignored.
  if (g_bTcpIniciado.load(std::memory_order_acquire)) return 0;
  std::lock_guard<std::mutex> lock(g_mtxTcpInit);
  // Checked again under the lock: another thread may have finished the start while this one
  // waited.
  if (g_bTcpIniciado.load(std::memory_order_relaxed)) return 0;
  // The catalogue check: TCP over IPv4 must be available.
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    fputs("TCP_Init - protocolo TCP/IP no instalado\n", stdout);
    fflush(stdout);
    return -1;
  }
  close(s);
  // Sends use MSG_NOSIGNAL, but a write through another path must not kill us either.
  signal(SIGPIPE, SIG_IGN);
  g_bTcpIniciado.store(true, std::memory_order_release);
  return 0;
}

namespace sockets {

int UltimoError() { return errno; }
void PonError(int err) { errno = err; }
bool Bloquearia(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

SocketFd Crea(int familia, int tipo, int protocolo, int* err) {
  const int s = socket(familia, tipo | SOCK_CLOEXEC, protocolo);
  if (s < 0 && err != nullptr) *err = errno;
  return s;
}

Resultado EnviaTodo(SocketFd fd, const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  size_t enviados = 0;
  while (enviados < n) {
    // Even a blocking socket may write part, so the loop resumes from the offset until all n bytes
    // went; on error valor is the count already sent.
    ssize_t r = send(fd, p + enviados, n - enviados, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return {static_cast<ssize_t>(enviados), errno};
    }
    enviados += static_cast<size_t>(r);
  }
  return {static_cast<ssize_t>(enviados), 0};
}

Resultado Envia(SocketFd fd, const void* buf, size_t n) {
  ssize_t r;
  do {
    r = send(fd, buf, n, MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  return {r, r < 0 ? errno : 0};
}

Resultado Recibe(SocketFd fd, void* buf, size_t n) {
  ssize_t r;
  do {
    r = recv(fd, buf, n, 0);
  } while (r < 0 && errno == EINTR);
  return {r, r < 0 ? errno : 0};
}

Resultado EnviaA(SocketFd fd, const void* buf, size_t n, const sockaddr* destino, socklen_t largo) {
  ssize_t r;
  do {
    r = sendto(fd, buf, n, MSG_NOSIGNAL, destino, largo);
  } while (r < 0 && errno == EINTR);
  return {r, r < 0 ? errno : 0};
}

int Par(SocketFd par[2]) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return errno;
  par[0] = fds[0];
  par[1] = fds[1];
  return 0;
}

SocketFd Acepta(SocketFd escucha, sockaddr_in* dir, int* err) {
  socklen_t largo = sizeof(sockaddr_in);
  int c;
  do {
    // A null dir passes a null length too. Without SOCK_NONBLOCK the new socket blocks even when
    // the listener does not.
    c = accept4(escucha, reinterpret_cast<sockaddr*>(dir), dir != nullptr ? &largo : nullptr, SOCK_CLOEXEC);
  } while (c < 0 && errno == EINTR);
  if (c < 0 && err != nullptr) *err = errno;
  return c;
}

int NoBloqueante(SocketFd fd, bool si) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return errno;
  const int nuevas = si ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return nuevas == flags || fcntl(fd, F_SETFL, nuevas) == 0 ? 0 : errno;
}

int PonOpcion(SocketFd fd, int nivel, int nombre, int valor) {
  return setsockopt(fd, nivel, nombre, &valor, sizeof valor) == 0 ? 0 : errno;
}

int ReservaPuerto(SocketFd fd) { return PonOpcion(fd, SOL_SOCKET, SO_REUSEADDR, 1); }

int PonLinger(SocketFd fd, bool activo, int segundos) {
  linger lg{};
  lg.l_onoff = activo ? 1 : 0;
  lg.l_linger = segundos;
  return setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) == 0 ? 0 : errno;
}

int Pendientes(SocketFd fd, size_t* n) {
  int cuantos = 0;
  // The count comes as an int; a negative one is reported as zero bytes.
  if (ioctl(fd, FIONREAD, &cuantos) != 0) return errno;
  *n = cuantos > 0 ? static_cast<size_t>(cuantos) : 0;
  return 0;
}

int Espera(pollfd* fds, size_t n, int timeoutMs) {
  using Reloj = std::chrono::steady_clock;
  // fin is fixed once, so a retry after EINTR waits only for the rest: a 1000 ms wait interrupted
  // at 400 ms polls again for 600 ms. A zero or negative timeout keeps its value.
  const auto fin = Reloj::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
  for (int ms = timeoutMs;;) {
    const int r = poll(fds, static_cast<nfds_t>(n), ms);
    if (r >= 0 || errno != EINTR) return r;
    if (timeoutMs > 0) {
      const auto resto = std::chrono::ceil<std::chrono::milliseconds>(fin - Reloj::now()).count();
      ms = resto > 0 ? static_cast<int>(resto) : 0;
    }
  }
}

const char* TextoError(int codigo, char* buf, size_t n) {
  if (n == 0) return buf;
  char tmp[256];
  // This is the GNU strerror_r, which returns a pointer that may be tmp or a static string, not an
  // int.
  const char* t = strerror_r(codigo, tmp, sizeof tmp);
  snprintf(buf, n, "%s", t != nullptr ? t : "");
  return buf;
}

int AbreReserva() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

void CierraReserva(int reserva) {
  if (reserva >= 0) close(reserva);
}

void Cierra(SocketFd fd) {
  if (fd >= 0) close(fd);
}

void Desecha(int fd) {
  if (fd < 0) return;
  // l_onoff 1 with l_linger 0 makes the owner's later close send a reset and drop unsent data.
  linger sinEspera{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &sinEspera, sizeof sinEspera);
  // Shutting only the receive side makes a wait find the socket readable at end of stream, without
  // sending a FIN.
  shutdown(fd, SHUT_RD);
}

}  // namespace sockets
