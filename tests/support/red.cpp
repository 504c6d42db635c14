#include "tests/support/red.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace prueba {

namespace {

sockaddr_in Direccion(uint32_t ip, uint16_t puerto) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(puerto);
  a.sin_addr.s_addr = htonl(ip);
  return a;
}

sockaddr_in Direccion(Alcance alcance, uint16_t puerto) {
  return Direccion(alcance == Alcance::kLoopback ? INADDR_LOOPBACK : INADDR_ANY, puerto);
}

int MsRestantes(std::chrono::steady_clock::time_point fin) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(fin - std::chrono::steady_clock::now()).count();
  return ms < 0 ? 0 : static_cast<int>(ms);
}

// A TCP socket bound to `a` (no SO_REUSEADDR: a port some socket still holds in any
// state counts as taken); -1 when it cannot be.
int Liga(sockaddr_in& a) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
  if (s >= 0) close(s);
  return -1;
}

// Reads until the peer ends the connection (true) or the deadline passes (false);
// what arrives meanwhile goes to `datos` when given.
bool LeeHastaCierre(int fd, Plazo plazo, std::string* datos) {
  const auto fin = std::chrono::steady_clock::now() + plazo;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, MsRestantes(fin));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      if (datos != nullptr) datos->append(buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      return true;
    }
  }
}

}  // namespace

bool PuertoLibreEs(uint16_t puerto, Alcance alcance) {
  sockaddr_in a = Direccion(alcance, puerto);
  const int s = Liga(a);
  if (s >= 0) close(s);
  return s >= 0;
}

// Ports are taken below the system's ephemeral range (32768 and up on Linux): a
// port the kernel hands out for bind(0) is also handed out as the local port of
// outgoing connections, and with tests running side by side one of them could
// take it between our close and the program's bind.  Each process starts at a
// place of its own and walks on, so two tests rarely try the same port.
uint16_t PuertoLibre(Alcance alcance) {
  constexpr uint32_t kDesde = 20000, kCuantos = 12000;
  static std::atomic<uint32_t> siguiente{static_cast<uint32_t>(getpid()) * 7919u};
  for (uint32_t intento = 0; intento < kCuantos; ++intento) {
    const auto p = static_cast<uint16_t>(kDesde + siguiente.fetch_add(1) % kCuantos);
    if (PuertoLibreEs(p, alcance)) return p;
  }
  return 0;
}

int Escucha(uint16_t* puerto, uint16_t pedido, const std::string& direccion) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int uno = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &uno, sizeof uno);
  sockaddr_in a = Direccion(INADDR_LOOPBACK, pedido);
  if ((!direccion.empty() && inet_pton(AF_INET, direccion.c_str(), &a.sin_addr) != 1) ||
      bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, SOMAXCONN) != 0) {
    close(s);
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  if (puerto != nullptr) *puerto = ntohs(a.sin_port);
  return s;
}

int Conecta(uint16_t puerto, const ComoConectar& como) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s >= 0 && como.fdMinimo > 0 && s < como.fdMinimo) {
    const int alto = fcntl(s, F_DUPFD_CLOEXEC, como.fdMinimo);
    close(s);
    s = alto;
  }
  if (s < 0) return -1;
  if (como.bufRecepcion > 0) setsockopt(s, SOL_SOCKET, SO_RCVBUF, &como.bufRecepcion, sizeof como.bufRecepcion);
  bool bien = true;
  if (!como.origen.empty()) {
    sockaddr_in local = Direccion(INADDR_ANY, 0);
    bien = inet_pton(AF_INET, como.origen.c_str(), &local.sin_addr) == 1 &&
           bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  }
  sockaddr_in a = Direccion(INADDR_LOOPBACK, puerto);
  if (!bien || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

int ConectaCuando(uint16_t puerto, Plazo plazo) {
  int s = -1;
  EsperaHasta([&] { return (s = Conecta(puerto)) >= 0; }, plazo);
  return s;
}

int Acepta(int escucha, Plazo plazo) {
  pollfd p{escucha, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(plazo.count())) != 1) return -1;
  return accept4(escucha, nullptr, nullptr, SOCK_CLOEXEC);
}

bool EnviaTodo(int fd, const std::string& datos) {
  size_t hecho = 0;
  while (hecho < datos.size()) {
    ssize_t r = send(fd, datos.data() + hecho, datos.size() - hecho, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    hecho += static_cast<size_t>(r);
  }
  return true;
}

std::string RecibeN(int fd, std::size_t n, Plazo plazo) {
  const auto fin = std::chrono::steady_clock::now() + plazo;
  std::string s;
  char buf[65536];
  while (s.size() < n) {
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, MsRestantes(fin));
    if (r < 0 && errno == EINTR) continue;
    if (r != 1) break;
    const ssize_t k = recv(fd, buf, std::min(sizeof buf, n - s.size()), 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    s.append(buf, static_cast<size_t>(k));
  }
  return s;
}

std::string RecibeHastaCierre(int fd, Plazo plazo) {
  std::string s;
  LeeHastaCierre(fd, plazo, &s);
  return s;
}

bool CerradoPorPar(int fd, Plazo plazo) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(plazo.count())) != 1) return false;
  char c;
  return recv(fd, &c, 1, MSG_PEEK) <= 0;
}

bool EsperaCierre(int fd, Plazo plazo) { return LeeHastaCierre(fd, plazo, nullptr); }

}  // namespace prueba
