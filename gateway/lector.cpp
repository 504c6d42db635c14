/*
 * Reads the first record of a connection and, before it, a PROXY header, from bytes the caller
 * receives or peeks into Hueco(), at most Falta() at a time. In LectorRegistro, cuenta_ counts the
 * bytes in registro_. Recibido hands the call that completes the first two bytes to Cabecera,
 * which grows the buffer to the announced length, and Completo names the kind by the total size.
 * LectorCabecera parses everything seen so far again after each peek, and says how many bytes to
 * take so that only the header's bytes leave the socket.
 */
#include "gateway/lector.h"

#include <algorithm>
#include <cstring>

#include "common/alarma/alarma.h"
#include "events/registraevento.h"
#include "gateway/datosusuario.h"
#include "gateway/estado.h"

namespace {

// A line of the reader that the no-trace list may silence.
template <typename... Args>
void LineaConTraza(const char* ip, const char* formato, Args... args) {
  // Each line goes to the journal only when the no-trace list allows the peer's address.
  if (IpConTraza(ip)) RegistraEventoF(nullptr, formato, args...);
}

// Overload for a fixed text, so that it is never used as a format.
void LineaConTraza(const char* ip, const char* texto) {
  if (IpConTraza(ip)) RegistraEvento(nullptr, texto);
}

// A refusal that owes the peer no release code.
constexpr LectorRegistro::Veredicto kFallo{kLeidoError, -1};

}  // namespace

LectorRegistro::LectorRegistro(int sock, const char* ip) : sock_(sock), ip_(ip), registro_(2, 0) {}

uint8_t* LectorRegistro::Hueco() { return registro_.data() + cuenta_; }

std::size_t LectorRegistro::Falta() const { return registro_.size() - cuenta_; }

LectorRegistro::Veredicto LectorRegistro::Recibido(ssize_t n) {
  if (n <= 0) {
    // The line depends on how far the record got: no byte, one byte, or past the two leading
    // bytes.
    if (cuenta_ == 0) {
      LineaConTraza(ip_, n == 0 ? "LeerDatosDesconocidosUsuario. Recibido close(1).sock(%d)"
                                : "LeerDatosDesconocidosUsuario. Recibido error(1).sock(%d)",
                    sock_);
    } else if (cuenta_ == 1) {
      LineaConTraza(ip_, "LeerDatosDesconocidosUsuario. Recibido close(2).sock(%d)", sock_);
    } else {
      LineaConTraza(ip_, n == 0 ? "Se ha recibido un close al leer datos deconocidos de usuaurio. Socket(%d)"
                                : "Se ha recibido un error al leer datos deconocidos de usuaurio. Socket(%d)",
                    sock_);
    }
    return kFallo;
  }
  const bool cabecera = cuenta_ < 2;
  cuenta_ += static_cast<std::size_t>(n);
  // The flag is taken before the count grows, so the receive that completes the second byte runs
  // Cabecera. Falta() limits that stage to the two bytes, so the count cannot pass them.
  if (cabecera) return cuenta_ < 2 ? Veredicto{} : Cabecera();
  return cuenta_ < registro_.size() ? Veredicto{} : Completo();
}

// Both leading bytes are in: the second says whether this can be a record at all,
// the first how long it is.
LectorRegistro::Veredicto LectorRegistro::Cabecera() {
  const uint8_t l = registro_[0];
  const uint8_t b = registro_[1];
  if (b == kVersionMorvale3) {
    RegistraEvento(nullptr, "Version de Morvale 3.x no compatible con proxy.");
    return kFallo;
  }
  if (b != kTipoEncapsulados && b != kVersionMorvale) {
    // Nothing is journalled yet: the caller must look at the following bytes and call FirmaProxy.
    if (EmpiezaComoCabeceraProxy(registro_.data(), 2)) return Veredicto{kLeidoFirmaProxy, -1};
    LineaConTraza(ip_, "Datos de usuario no interpretables (segundo caracter)");
    return kFallo;
  }
  // A length byte of 0 announces a record shorter than the two bytes already read:
  // of no known size, and nothing to wait for.
  if (l == 0) return Veredicto{kLeidoOtroTamano, -1};
  // The length byte counts the bytes after it, and resize keeps the two already read: 19 gives a
  // 20-byte record. A length of 1 is already whole, so Completo runs at once and the record is of
  // another size.
  registro_.resize(static_cast<std::size_t>(l) + 1);
  return cuenta_ < registro_.size() ? Veredicto{} : Completo();
}

LectorRegistro::Veredicto LectorRegistro::Completo() {
  const std::size_t total = registro_.size();
  Alarma(2, "D.U.:%d l:%d\n", sock_, static_cast<int>(total));
  if (total == kLargoEncapsulados) return Veredicto{kLeidoEncapsulados, -1};
  if (total == kLargoDatosUsuario || total == kLargoDatosUsuarioLargo) return Veredicto{kLeidoDatosUsuario, -1};
  return Veredicto{kLeidoOtroTamano, -1};
}

LectorRegistro::Veredicto LectorRegistro::TiempoAgotado() {
  // The second byte never came.
  if (cuenta_ < 2) {
    LineaConTraza(ip_, "TimeOut recibiendo de Datos de Usuario (segundo caracter)");
    return kFallo;
  }
  // Written whatever the no-trace list says, and the peer is told.
  RegistraEvento(nullptr, "TimeOut recibiendo de Datos de Usuario");
  return Veredicto{kLeidoError, LIB_TIMEOUT};
}

bool LectorRegistro::FirmaProxy(const uint8_t* siguientes, std::size_t n) {
  uint8_t inicio[2 + kMasFirmaProxy];
  // Limited so that the bytes fit the 12-byte buffer.
  n = std::min(n, kMasFirmaProxy);
  inicio[0] = registro_[0];
  inicio[1] = registro_[1];
  std::memcpy(inicio + 2, siguientes, n);
  // A whole signature ("PROXY " of a version 1 line, the twelve bytes of version 2):
  // a balancer sends its header at once.
  const CabeceraProxy c = LeeCabeceraProxy(inicio, n + 2);
  // Example: with 8 following bytes, 10 are seen; that is enough for a version 1 signature of 6,
  // but not for the 12 of version 2.
  const std::size_t firma = c.version == 1 ? 6 : 12;
  const bool proxy = EmpiezaComoCabeceraProxy(inicio, n + 2) && n + 2 >= firma;
  if (proxy) {
    LineaConTraza(ip_, "Cabecera PROXY de una IP fuera de MVL_PROXY_FROM (s:%d, ip:%s). No se acepta", sock_, ip_);
  } else {
    LineaConTraza(ip_, "Datos de usuario no interpretables (segundo caracter)");
  }
  return proxy;
}

LectorCabecera::Veredicto LectorCabecera::Mirado(long n) {
  if (n <= 0) {
    // Nothing at all: a balancer's check that only connects.
    if (cuenta_ == 0) return Veredicto{true, 0, kProxyVacia, {}};
    return Rechazo(kProxyIncompleta, n == 0 ? "Recibido close antes de completar la cabecera PROXY (s:%d, ip:%s)"
                                            : "RST recibiendo cabecera PROXY (s:%d, ip:%s)");
  }
  const std::size_t vistos = cuenta_ + static_cast<std::size_t>(n);
  // Each call parses from the header's first byte: the bytes taken earlier, followed by the ones
  // just peeked.
  const CabeceraProxy c = LeeCabeceraProxy(datos_.data(), vistos);
  switch (c.estado) {
    case EstadoCabecera::kFalta: {
      const std::size_t tomar = static_cast<std::size_t>(n);
      cuenta_ = vistos;
      return Veredicto{false, tomar, kProxyOrigen, {}};
    }
    case EstadoCabecera::kLista: {
      // Example: 10 bytes taken before, 40 peeked now, and a header of 28: 18 are taken, and 22
      // stay for the record reader.
      Veredicto v{true, c.largo - cuenta_, kProxyOrigen, c};
      if (c.orden == OrdenCabecera::kLocal) v.resultado = kProxyLocal;
      if (c.orden == OrdenCabecera::kDesconocido) v.resultado = kProxyDesconocido;
      cuenta_ = c.largo;
      return v;
    }
    case EstadoCabecera::kMalformada:
      return Rechazo(kProxyMalformada, "Cabecera PROXY invalida (s:%d, ip:%s). No se acepta");
    case EstadoCabecera::kDemasiadoLarga:
      return Rechazo(kProxyLarga, "Cabecera PROXY demasiado larga (s:%d, ip:%s). No se acepta");
    case EstadoCabecera::kNoIpv4:
      return Rechazo(kProxyNoIpv4, "Cabecera PROXY con origen no IPv4 (s:%d, ip:%s). No se acepta");
  }
  // An estado outside the listed cases is refused as malformed.
  return Rechazo(kProxyMalformada, "Cabecera PROXY invalida (s:%d, ip:%s). No se acepta");
}

LectorCabecera::Veredicto LectorCabecera::TiempoAgotado() {
  return Rechazo(kProxyIncompleta, "TimeOut recibiendo cabecera PROXY (s:%d, ip:%s). No se acepta");
}

LectorCabecera::Veredicto LectorCabecera::Rechazo(ResultadoProxy r, const char* motivo) {
  RegistraEventoF(nullptr, motivo, sock_, ip_);
  return Veredicto{true, 0, r, {}};
}
