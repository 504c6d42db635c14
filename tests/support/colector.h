// A syslog collector played by a test: a UDP socket on 127.0.0.1 with a port chosen
// by the system, read with deadlines.  Header-only so that other test folders (the
// gateway's) can use it too.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unistd.h>

#include "common/sockets/red.h"
#include "common/sockets/sinespera.h"
#include "common/sockets/sockets.h"

namespace prueba {

class ColectorUdp {
 public:
  ColectorUdp() {
    fd_ = TCP_Init() == 0 ? sockets::Crea(AF_INET, SOCK_DGRAM, 0, nullptr) : -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      puerto_ = ntohs(a.sin_port);
    }
  }
  ~ColectorUdp() { sockets::Cierra(fd_); }
  ColectorUdp(const ColectorUdp&) = delete;
  ColectorUdp& operator=(const ColectorUdp&) = delete;

  bool Valido() const { return puerto_ != 0; }
  uint16_t Puerto() const { return puerto_; }
  // The collector text that reaches this socket.
  std::string Direccion() const { return "127.0.0.1:" + std::to_string(puerto_); }

  // The next datagram, or nullopt when none arrives before the deadline.
  std::optional<std::string> Recibe(std::chrono::milliseconds plazo = std::chrono::seconds(10)) {
    const auto limite = std::chrono::steady_clock::now() + plazo;
    for (;;) {
      auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(limite - std::chrono::steady_clock::now());
      if (resta.count() < 0) return std::nullopt;
      pollfd p = sockets::EntradaEspera(fd_, POLLIN);
      int r = sockets::Espera(&p, 1, static_cast<int>(resta.count()));
      if (r == 0) return std::nullopt;
      if (r < 0) continue;
      char buf[65536];
      const sockets::Resultado n = sockets::RecibeSinEspera(fd_, buf, sizeof buf);
      if (n.valor >= 0) return std::string(buf, static_cast<size_t>(n.valor));
    }
  }

 private:
  int fd_ = -1;
  uint16_t puerto_ = 0;
};

}  // namespace prueba
