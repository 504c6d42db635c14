#include "common/sockets/sockets.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>

namespace {
std::atomic<bool> g_bTcpIniciado{false};
std::mutex g_mtxTcpInit;
}  // namespace

int TCP_Init() {
  if (g_bTcpIniciado.load(std::memory_order_acquire)) return 0;
  std::lock_guard<std::mutex> lock(g_mtxTcpInit);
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

Resultado EnviaTodo(int fd, const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  size_t enviados = 0;
  while (enviados < n) {
    ssize_t r = send(fd, p + enviados, n - enviados, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return {static_cast<ssize_t>(enviados), errno};
    }
    enviados += static_cast<size_t>(r);
  }
  return {static_cast<ssize_t>(enviados), 0};
}

Resultado Recibe(int fd, void* buf, size_t n) {
  ssize_t r;
  do {
    r = recv(fd, buf, n, 0);
  } while (r < 0 && errno == EINTR);
  return {r, r < 0 ? errno : 0};
}

void Cierra(int fd) {
  if (fd >= 0) close(fd);
}

void Desecha(int fd) {
  if (fd < 0) return;
  linger sinEspera{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &sinEspera, sizeof sinEspera);
  shutdown(fd, SHUT_RD);
}

}  // namespace sockets
