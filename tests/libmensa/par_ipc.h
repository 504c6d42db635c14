// A peer of a queue, played by test code over loopback.  It speaks the wire as
// the product's other processes do (libmensa/trama.h): the frames it writes carry a
// length that counts the prefix itself (20 + payload), the frames it reads carry
// 16 + payload.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unistd.h>

#include "common/bytes/bytes.h"
#include "common/sockets/red.h"
#include "common/sockets/sockets.h"
#include "libmensa/trama.h"
#include "tests/support/red.h"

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

class Par {
 public:
  Par() = default;
  explicit Par(uint16_t puerto, const ComoConectar& op = {}) { Conecta(puerto, op); }
  ~Par() { Cierra(); }
  Par(const Par&) = delete;
  Par& operator=(const Par&) = delete;
  Par(Par&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

  // `op.fdMinimo` keeps the numbers that the queue owner of the same process hands out
  // next predictable; a small `op.bufRecepcion` makes what the queue sends to a peer
  // that does not read pile up on the queue's side at once.
  bool Conecta(uint16_t puerto, const ComoConectar& op = {}) {
    Cierra();
    fd_ = prueba::Conecta(puerto, op);
    if (fd_ < 0) return false;
    sockets::PonOpcion(fd_, IPPROTO_TCP, TCP_NODELAY, 1);
    return true;
  }
  bool conectado() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool Envia(const std::string& bytes) { return EnviaTodo(fd_, bytes); }
  bool EnviaFrame(uint32_t msgId, int32_t type, int32_t instance, const std::string& payload = "") {
    return Envia(ArmaFrame(msgId, type, instance, payload));
  }

  // One frame by the writer's rule, or nothing by the deadline or at the close.
  std::optional<FrameLeido> LeeFrame(std::chrono::milliseconds plazo) {
    const auto fin = std::chrono::steady_clock::now() + plazo;
    const std::string pre = RecibeN(fd_, kIpcPrefijo, plazo);
    if (pre.size() != kIpcPrefijo) return std::nullopt;
    const uint32_t largo = LeePrefijo(SentidoTrama::kDesdeCola, reinterpret_cast<const unsigned char*>(pre.data()));
    if (!CuerpoValido(largo)) return std::nullopt;
    const auto resta = std::chrono::duration_cast<Plazo>(fin - std::chrono::steady_clock::now());
    const std::string resto = RecibeN(fd_, largo, std::max(resta, Plazo(0)));
    if (resto.size() != largo) return std::nullopt;
    const CuerpoTrama c = DecodificaCuerpo(reinterpret_cast<const unsigned char*>(resto.data()), largo);
    return FrameLeido{largo, c.cabecera.msgId, c.cabecera.type, c.cabecera.instance,
                      std::string(reinterpret_cast<const char*>(c.carga), c.largoCarga)};
  }

  // True when nothing is waiting to be read right now.
  bool NadaPendiente() {
    pollfd p = sockets::EntradaEspera(fd_, POLLIN);
    return sockets::Espera(&p, 1, 0) == 0;
  }

  // True when the other side closed (end of stream or reset) by the deadline;
  // whatever frames come first are skipped.
  bool EsperaCierre(std::chrono::milliseconds plazo) { return prueba::EsperaCierre(fd_, plazo); }

  void Cierra() {
    sockets::Cierra(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace prueba
