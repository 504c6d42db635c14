#include "bench/red.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

namespace banco {

namespace {

sockaddr_in Loopback(uint16_t puerto) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(puerto);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// The poll timeout for `fin`. It is 0 once the deadline has passed, so poll returns at once, and
// it is capped at 2^30 ms so the count fits an int.
int MsHasta(Reloj::time_point fin) {
  const auto ms = std::chrono::duration_cast<milliseconds>(fin - Reloj::now()).count();
  return ms <= 0 ? 0 : static_cast<int>(std::min<long long>(ms, 1 << 30));
}

// Waits for `eventos` on fd until the deadline: true when ready (or in error, which
// the next call reports).
bool EsperaFd(int fd, short eventos, Reloj::time_point fin) {
  for (;;) {
    pollfd p{fd, eventos, 0};
    // After an EINTR the loop comes back here and recomputes the time left, so interruptions do
    // not stretch the wait.
    const int r = poll(&p, 1, MsHasta(fin));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Below the kernel's ephemeral range (32768 and up by default) and above the ports a
// machine's own services usually take.
constexpr uint16_t kPrimerPuerto = 20000;
constexpr uint16_t kUltimoPuerto = 32000;

// Tries up to 200 random ports in 20000..32000. A port is taken when it binds and, if asked,
// listens, and when no listener shows for it. The probe socket goes out of scope before returning.
// After 200 misses, the port comes from EscuchaLocal's system choice instead, and the socket it
// returns is not kept.
uint16_t PuertoBajo(bool escuchar) {
  static std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> d(kPrimerPuerto, kUltimoPuerto);
  for (int intento = 0; intento < 200; ++intento) {
    const auto p = static_cast<uint16_t>(d(rng));
    Socket s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = Loopback(p);
    if (bind(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
    if (escuchar && listen(s.fd(), 1) != 0) continue;
    if (Escuchando(p)) continue;
    return p;
  }
  uint16_t p = 0;
  EscuchaLocal(&p);
  return p;
}

}  // namespace

Socket EscuchaLocal(uint16_t* puerto, uint16_t pedido) {
  Socket s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int uno = 1;
  // Lets a requested port be bound again while earlier connections on it are still in TIME_WAIT.
  setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &uno, sizeof uno);
  sockaddr_in a = Loopback(pedido);
  if (bind(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s.fd(), SOMAXCONN) != 0)
    return Socket();
  socklen_t largo = sizeof a;
  // With `pedido` 0 the kernel assigns the port, and getsockname reads it back.
  getsockname(s.fd(), reinterpret_cast<sockaddr*>(&a), &largo);
  if (puerto != nullptr) *puerto = ntohs(a.sin_port);
  return s;
}

uint16_t PuertoParaRelevo() { return PuertoBajo(true); }

uint16_t PuertoCerrado() { return PuertoBajo(false); }

Socket ConectaLocal(uint16_t puerto) {
  Socket s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = Loopback(puerto);
  int r;
  do {
    r = connect(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return Socket();
  return s;
}

bool Escuchando(uint16_t puerto) {
  std::ifstream f("/proc/net/tcp");
  std::string linea;
  std::getline(f, linea);  // column titles
  char buscado[16];
  snprintf(buscado, sizeof buscado, ":%04X", puerto);
  while (std::getline(f, linea)) {
    std::istringstream campos(linea);
    std::string n, local, remoto, estado;
    campos >> n >> local >> remoto >> estado;
    // Only IPv4 listeners on loopback or on every address count, because /proc/net/tcp6 is not
    // read.
    const bool nuestro = local == std::string("0100007F") + buscado || local == std::string("00000000") + buscado;
    if (nuestro && estado == "0A") return true;  // 0A: LISTEN
  }
  return false;
}

bool EnviaTodo(int fd, const void* datos, std::size_t n, Reloj::time_point fin) {
  auto p = static_cast<const char*>(datos);
  while (n > 0) {
    // A return of 0, or any error other than EINTR or EAGAIN, ends with false. Bytes already sent
    // stay sent.
    const ssize_t r = send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      p += r;
      n -= static_cast<std::size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!EsperaFd(fd, POLLOUT, fin)) return false;
      continue;
    }
    return false;
  }
  return true;
}

std::size_t RecibeN(int fd, void* datos, std::size_t n, Reloj::time_point fin, bool* cerrado) {
  auto p = static_cast<char*>(datos);
  std::size_t hecho = 0;
  if (cerrado != nullptr) *cerrado = false;
  while (hecho < n) {
    const ssize_t r = recv(fd, p + hecho, n - hecho, MSG_DONTWAIT);
    if (r > 0) {
      hecho += static_cast<std::size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A poll that fails before the deadline loops again. A timeout breaks out with the bytes so
      // far.
      if (!EsperaFd(fd, POLLIN, fin)) {
        // One last look: the data may have come with the deadline.
        if (Reloj::now() >= fin) break;
      }
      continue;
    }
    // Reached on recv returning 0 (orderly close) or on any other error, such as a reset.
    if (cerrado != nullptr) *cerrado = true;
    break;
  }
  return hecho;
}

std::string RecibeHastaCierre(int fd, std::size_t max, Reloj::time_point fin, bool* cerrado) {
  std::string todo;
  char buf[16384];
  *cerrado = false;
  while (todo.size() < max) {
    const ssize_t r = recv(fd, buf, std::min(sizeof buf, max - todo.size()), MSG_DONTWAIT);
    if (r > 0) {
      todo.append(buf, static_cast<std::size_t>(r));
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!EsperaFd(fd, POLLIN, fin) && Reloj::now() >= fin) return todo;
      continue;
    }
    *cerrado = true;
    return todo;
  }
  return todo;
}

void CierraConReset(Socket& s) {
  // Linger on with a zero time makes close drop unsent data and send RST.
  linger l{1, 0};
  setsockopt(s.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  s.cierra();
}

// Adds O_NONBLOCK and keeps the descriptor's other status flags.
void NoBloqueante(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

void SinRetardo(int fd) {
  const int uno = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &uno, sizeof uno);
}

}  // namespace banco
