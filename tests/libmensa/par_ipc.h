// A peer of a queue, played by test code over loopback.  It speaks the wire as
// the product's other processes do (libmensa/trama.h): the frames it writes carry a
// length that counts the prefix itself (20 + payload), the frames it reads carry
// 16 + payload.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "common/bytes/bytes.h"
#include "libmensa/trama.h"

namespace prueba {

struct FrameLeido {
  uint32_t largo;  // the prefix as written by the library
  uint32_t msgId;
  int32_t type;
  int32_t instance;
  std::string payload;
};

// A frame as a peer writes it, with the prefix given outright when `prefijo` is set.
inline std::string ArmaFrame(uint32_t msgId, int32_t type, int32_t instance, const std::string& payload,
                             std::optional<uint32_t> prefijo = std::nullopt) {
  std::string f(LargoTrama(payload.size()), '\0');
  auto* b = reinterpret_cast<unsigned char*>(f.data());
  CodificaTrama(SentidoTrama::kHaciaCola, {0, msgId, type, instance}, payload.data(), payload.size(), b);
  if (prefijo) mvl::bytes::EscribeBE32(b, *prefijo);
  return f;
}

// A port no one listens on right now, on every local address.
inline uint16_t PuertoLibre() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = 0;
  socklen_t l = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &l) != 0) {
    close(s);
    return 0;
  }
  close(s);
  return ntohs(a.sin_port);
}

// True when the port can be bound on every local address right now.
inline bool PuertoLibreEs(uint16_t puerto) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(puerto);
  const bool libre = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return libre;
}

// How a peer's socket is made.
struct OpcionesPar {
  // The peer's descriptor is moved to this number or above, so that the numbers the
  // queue owner of the same process hands out next stay predictable.
  int fdMinimo = 0;
  // A receive buffer this small (set before connecting), so that what the queue
  // sends to a peer that does not read piles up on the queue's side at once.
  int bufRecepcion = 0;
};

class Par {
 public:
  Par() = default;
  explicit Par(uint16_t puerto, OpcionesPar op = {}) { Conecta(puerto, op); }
  ~Par() { Cierra(); }
  Par(const Par&) = delete;
  Par& operator=(const Par&) = delete;
  Par(Par&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

  bool Conecta(uint16_t puerto, OpcionesPar op = {}) {
    Cierra();
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && op.fdMinimo > 0 && fd_ < op.fdMinimo) {
      const int alto = fcntl(fd_, F_DUPFD_CLOEXEC, op.fdMinimo);
      close(fd_);
      fd_ = alto;
    }
    if (fd_ >= 0 && op.bufRecepcion > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &op.bufRecepcion, sizeof op.bufRecepcion);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(puerto);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      Cierra();
      return false;
    }
    int uno = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &uno, sizeof uno);
    return true;
  }
  bool conectado() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool Envia(const std::string& bytes) {
    size_t hecho = 0;
    while (hecho < bytes.size()) {
      ssize_t r = send(fd_, bytes.data() + hecho, bytes.size() - hecho, MSG_NOSIGNAL);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      hecho += static_cast<size_t>(r);
    }
    return true;
  }
  bool EnviaFrame(uint32_t msgId, int32_t type, int32_t instance, const std::string& payload = "") {
    return Envia(ArmaFrame(msgId, type, instance, payload));
  }

  // One frame by the writer's rule, or nothing by the deadline or at the close.
  std::optional<FrameLeido> LeeFrame(std::chrono::milliseconds plazo) {
    const auto fin = std::chrono::steady_clock::now() + plazo;
    unsigned char pre[kIpcPrefijo];
    if (!LeeExacto(pre, sizeof pre, fin)) return std::nullopt;
    const uint32_t largo = LeePrefijo(SentidoTrama::kDesdeCola, pre);
    if (!CuerpoValido(largo)) return std::nullopt;
    std::vector<unsigned char> resto(largo);
    if (!LeeExacto(resto.data(), largo, fin)) return std::nullopt;
    const CuerpoTrama c = DecodificaCuerpo(resto.data(), largo);
    return FrameLeido{largo, c.cabecera.msgId, c.cabecera.type, c.cabecera.instance,
                      std::string(reinterpret_cast<const char*>(c.carga), c.largoCarga)};
  }

  // True when nothing is waiting to be read right now.
  bool NadaPendiente() {
    char c;
    ssize_t r = recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  // True when the other side closed (end of stream or reset) by the deadline;
  // whatever frames come first are skipped.
  bool EsperaCierre(std::chrono::milliseconds plazo) {
    const auto fin = std::chrono::steady_clock::now() + plazo;
    for (;;) {
      const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(fin - std::chrono::steady_clock::now());
      if (resta.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(resta.count())) <= 0) continue;
      char buf[512];
      ssize_t r = recv(fd_, buf, sizeof buf, 0);
      if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
  }

  void Cierra() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  bool LeeExacto(unsigned char* p, size_t n, std::chrono::steady_clock::time_point fin) {
    size_t hecho = 0;
    while (hecho < n) {
      const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(fin - std::chrono::steady_clock::now());
      if (resta.count() <= 0) return false;
      pollfd pf{fd_, POLLIN, 0};
      int r = poll(&pf, 1, static_cast<int>(resta.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      ssize_t k = recv(fd_, p + hecho, n - hecho, 0);
      if (k <= 0) return false;
      hecho += static_cast<size_t>(k);
    }
    return true;
  }

  int fd_ = -1;
};

}  // namespace prueba
