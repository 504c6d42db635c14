#include "tests/support/red.h"

#include <arpa/inet.h>
#include <cerrno>
#include <algorithm>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace prueba {

namespace {

sockaddr_in Loopback(uint16_t puerto) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(puerto);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int MsRestantes(std::chrono::steady_clock::time_point fin) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(fin - std::chrono::steady_clock::now()).count();
  return ms < 0 ? 0 : static_cast<int>(ms);
}

}  // namespace

int Escucha(uint16_t* puerto, uint16_t pedido) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int uno = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &uno, sizeof uno);
  sockaddr_in a = Loopback(pedido);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, SOMAXCONN) != 0) {
    close(s);
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  if (puerto != nullptr) *puerto = ntohs(a.sin_port);
  return s;
}

uint16_t PuertoLibre() {
  uint16_t p = 0;
  int s = Escucha(&p);
  close(s);
  return p;
}

int Conecta(uint16_t puerto) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(puerto);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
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

std::string RecibeN(int fd, size_t n, Plazo plazo) {
  auto fin = std::chrono::steady_clock::now() + plazo;
  std::string s;
  char buf[65536];
  while (s.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, MsRestantes(fin)) != 1) break;
    size_t quiero = std::min(sizeof buf, n - s.size());
    ssize_t r = recv(fd, buf, quiero, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    s.append(buf, static_cast<size_t>(r));
  }
  return s;
}

std::string RecibeHastaCierre(int fd, Plazo plazo) {
  auto fin = std::chrono::steady_clock::now() + plazo;
  std::string s;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, MsRestantes(fin)) != 1) break;
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    s.append(buf, static_cast<size_t>(r));
  }
  return s;
}

bool CerradoPorPar(int fd, Plazo plazo) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(plazo.count())) != 1) return false;
  char c;
  ssize_t r = recv(fd, &c, 1, MSG_PEEK);
  return r <= 0;
}

}  // namespace prueba
