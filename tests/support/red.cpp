#include "tests/support/red.h"

#include <unistd.h>
#ifndef _WIN32
#include <fcntl.h>
#endif

#include <algorithm>
#include <atomic>

#include "common/sockets/red.h"
#include "common/sockets/sockets.h"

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

// A TCP socket (the socket layer started first: Winsock needs it).
int NuevoSocket() {
  if (TCP_Init() != 0) return -1;
  return sockets::Crea(AF_INET, SOCK_STREAM, 0, nullptr);
}

// A TCP socket bound to `a` (no SO_REUSEADDR: a port some socket still holds in any
// state counts as taken); -1 when it cannot be.
int Liga(sockaddr_in& a) {
  const int s = NuevoSocket();
  if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
  sockets::Cierra(s);
  return -1;
}

// The socket moved to descriptor `minimo` or above (Linux); a Windows socket handle
// has no number to choose, and stays as it is.
int SubeDescriptor(int s, int minimo) {
#ifdef _WIN32
  (void)minimo;
  return s;
#else
  const int alto = fcntl(s, F_DUPFD_CLOEXEC, minimo);
  close(s);
  return alto;
#endif
}

// Waits until `fd` is readable, at most until `fin`: 1 ready, 0 the deadline, -1 failed.
int EsperaLectura(int fd, int ms) {
  pollfd p = sockets::EntradaEspera(fd, POLLIN);
  return sockets::Espera(&p, 1, ms);
}

// Reads until the peer ends the connection (true) or the deadline passes (false);
// what arrives meanwhile goes to `datos` when given.
bool LeeHastaCierre(int fd, Plazo plazo, std::string* datos) {
  const auto fin = std::chrono::steady_clock::now() + plazo;
  char buf[65536];
  for (;;) {
    if (EsperaLectura(fd, MsRestantes(fin)) <= 0) return false;
    const sockets::Resultado n = sockets::Recibe(fd, buf, sizeof buf);
    if (n.valor > 0) {
      if (datos != nullptr) datos->append(buf, static_cast<size_t>(n.valor));
    } else if (n.valor == 0 || !sockets::Bloquearia(n.err)) {
      return true;
    }
  }
}

}  // namespace

bool ParSockets(int s[2]) { return TCP_Init() == 0 && sockets::Par(s) == 0; }

bool SocketAbierto(int fd) {
  if (fd < 0) return false;
#ifdef _WIN32
  int tipo = 0;
  socklen_t largo = sizeof tipo;
  return getsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&tipo), &largo) == 0;
#else
  return fcntl(fd, F_GETFD) != -1;
#endif
}

bool PuertoLibreEs(uint16_t puerto, Alcance alcance) {
  sockaddr_in a = Direccion(alcance, puerto);
  const int s = Liga(a);
  sockets::Cierra(s);
  return s >= 0;
}

// Ports are taken below the system's ephemeral range (32768 and up on Linux, 49152
// and up on Windows): a port the kernel hands out for bind(0) is also handed out as
// the local port of outgoing connections, and with tests running side by side one of
// them could take it between our close and the program's bind.  Each process starts
// at a place of its own and walks on, so two tests rarely try the same port.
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
  const int s = NuevoSocket();
  if (s < 0) return -1;
  sockets::ReservaPuerto(s);
  sockaddr_in a = Direccion(INADDR_LOOPBACK, pedido);
  if ((!direccion.empty() && inet_pton(AF_INET, direccion.c_str(), &a.sin_addr) != 1) ||
      bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, SOMAXCONN) != 0) {
    sockets::Cierra(s);
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  if (puerto != nullptr) *puerto = ntohs(a.sin_port);
  return s;
}

int Conecta(uint16_t puerto, const ComoConectar& como) {
  int s = NuevoSocket();
  if (s >= 0 && como.fdMinimo > 0 && s < como.fdMinimo) s = SubeDescriptor(s, como.fdMinimo);
  if (s < 0) return -1;
  if (como.bufRecepcion > 0) sockets::PonOpcion(s, SOL_SOCKET, SO_RCVBUF, como.bufRecepcion);
  bool bien = true;
  if (!como.origen.empty()) {
    sockaddr_in local = Direccion(INADDR_ANY, 0);
    bien = inet_pton(AF_INET, como.origen.c_str(), &local.sin_addr) == 1 &&
           bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  }
  sockaddr_in a = Direccion(INADDR_LOOPBACK, puerto);
  if (!bien || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    sockets::Cierra(s);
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
  if (EsperaLectura(escucha, static_cast<int>(plazo.count())) != 1) return -1;
  return sockets::Acepta(escucha, nullptr, nullptr);
}

bool EnviaTodo(int fd, const std::string& datos) {
  return sockets::EnviaTodo(fd, datos.data(), datos.size()).valor == static_cast<ssize_t>(datos.size());
}

std::string RecibeN(int fd, std::size_t n, Plazo plazo) {
  const auto fin = std::chrono::steady_clock::now() + plazo;
  std::string s;
  char buf[65536];
  while (s.size() < n) {
    if (EsperaLectura(fd, MsRestantes(fin)) != 1) break;
    const sockets::Resultado k = sockets::Recibe(fd, buf, std::min(sizeof buf, n - s.size()));
    if (k.valor <= 0) break;
    s.append(buf, static_cast<size_t>(k.valor));
  }
  return s;
}

std::string RecibeHastaCierre(int fd, Plazo plazo) {
  std::string s;
  LeeHastaCierre(fd, plazo, &s);
  return s;
}

bool CerradoPorPar(int fd, Plazo plazo) {
  if (EsperaLectura(fd, static_cast<int>(plazo.count())) != 1) return false;
  char c;
  return recv(fd, &c, 1, MSG_PEEK) <= 0;
}

bool EsperaCierre(int fd, Plazo plazo) { return LeeHastaCierre(fd, plazo, nullptr); }

}  // namespace prueba
