/*
 * Parses and builds PROXY protocol headers, both the text form (v1) and the binary form (v2), for
 * a connection whose bytes may still be arriving. LeeCabeceraProxy picks the version from the
 * first byte. It answers kFalta while the bytes so far are consistent but incomplete, kMalformada
 * as soon as any byte rules the header out, and kDemasiadoLarga past the size limit. Otherwise it
 * answers kLista or kNoIpv4 with `largo` set to the full header length, so the caller can skip it.
 * The builders write TCP4 v1 and v2 headers and a v2 LOCAL header that these readers accept.
 */
#include "gateway/cabeceraproxy.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "common/bytes/bytes.h"
#include "common/sockets/red.h"

namespace {

constexpr uint8_t kFirmaV2[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::string_view kFirmaV1 = "PROXY ";
constexpr std::size_t kFijoV2 = 16;  // signature, version and command, family, length

// v2 family and transport bytes the protocol defines (with the PROXY command).
constexpr uint8_t kSinFamilia = 0x00;
constexpr uint8_t kTcp4 = 0x11, kUdp4 = 0x12, kTcp6 = 0x21, kUdp6 = 0x22, kUnixStream = 0x31, kUnixDgram = 0x32;
constexpr std::size_t kDireccionesV4 = 12, kDireccionesV6 = 36, kDireccionesUnix = 216;

CabeceraProxy Estado(EstadoCabecera e, int version, std::size_t largo = 0) {
  CabeceraProxy c;
  c.estado = e;
  c.version = version;
  c.largo = largo;
  return c;
}

// True when the first `n` bytes agree with `firma` as far as both go.
bool PrefijoDe(const uint8_t* datos, std::size_t n, const uint8_t* firma, std::size_t largoFirma) {
  // Comparing only the bytes present lets a header that arrives piecemeal stay kFalta.
  return std::memcmp(datos, firma, std::min(n, largoFirma)) == 0;
}

// A decimal number without heading zeroes ("0" itself is one), at most `max`.
bool Decimal(std::string_view t, uint32_t max, uint32_t* v) {
  // Five digits at most keeps the running value below 100000, so it cannot overflow. "0" passes;
  // "080" and "65536" do not when max is 65535.
  if (t.empty() || t.size() > 5 || (t.size() > 1 && t[0] == '0')) return false;
  uint32_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  if (n > max) return false;
  *v = n;
  return true;
}

// An IPv4 address in its canonical text: four numbers 0..255, no heading zeroes.
bool Ipv4Canonica(std::string_view t, uint32_t* red) {
  uint8_t b[4];
  for (int i = 0; i < 4; ++i) {
    // The fourth field runs to the end of the text, so "1.2.3.4.5" leaves "4.5", which Decimal
    // refuses.
    const std::size_t punto = i < 3 ? t.find('.') : t.size();
    if (punto == std::string_view::npos) return false;
    uint32_t v = 0;
    if (!Decimal(t.substr(0, punto), 255, &v)) return false;
    b[i] = static_cast<uint8_t>(v);
    t.remove_prefix(i < 3 ? punto + 1 : punto);
  }
  std::memcpy(red, b, 4);
  return true;
}

// An IPv6 address (16 bytes) as an IPv4 one when it is IPv4-mapped (::ffff:a.b.c.d):
// a dual-stack balancer sees its IPv4 callers so.
bool Ipv4Mapeada(const uint8_t* v6, uint32_t* red) {
  static constexpr uint8_t kMapeo[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(v6, kMapeo, sizeof kMapeo) != 0) return false;
  std::memcpy(red, v6 + 12, 4);
  return true;
}

// The next field of a v1 line up to a single blank (or the end when `ultimo`).
bool Campo(std::string_view& resto, bool ultimo, std::string_view* campo) {
  // A doubled blank yields an empty field, which the final check refuses; the last field may
  // contain no blank.
  const std::size_t blanco = resto.find(' ');
  if (ultimo) {
    if (blanco != std::string_view::npos) return false;
    *campo = resto;
    resto = {};
  } else {
    if (blanco == std::string_view::npos) return false;
    *campo = resto.substr(0, blanco);
    resto.remove_prefix(blanco + 1);
  }
  return !campo->empty();
}

CabeceraProxy LeeV1(const uint8_t* datos, std::size_t n) {
  if (!PrefijoDe(datos, n, reinterpret_cast<const uint8_t*>(kFirmaV1.data()), kFirmaV1.size()))
    return Estado(EstadoCabecera::kMalformada, 1);
  // The line ends at the first CRLF; a CR or LF alone never ends it, and is no
  // character of a valid line either.
  const std::size_t mirados = std::min(n, kMaxCabeceraV1);
  std::size_t fin = 0;
  // A CR whose LF would fall at or past the limit makes the header too long. A CR that is the last
  // byte so far waits for more, and any other byte after a CR is malformed.
  for (std::size_t i = 0; i < mirados; ++i) {
    if (datos[i] == '\n') return Estado(EstadoCabecera::kMalformada, 1);
    if (datos[i] != '\r') continue;
    if (i + 1 >= kMaxCabeceraV1) return Estado(EstadoCabecera::kDemasiadoLarga, 1);
    if (i + 1 >= n) return Estado(EstadoCabecera::kFalta, 1);
    if (datos[i + 1] != '\n') return Estado(EstadoCabecera::kMalformada, 1);
    fin = i;
    break;
  }
  // fin stays 0 only when no CR was found, because offset 0 holds the 'P' that chose v1.
  if (fin == 0) {
    return Estado(n >= kMaxCabeceraV1 ? EstadoCabecera::kDemasiadoLarga : EstadoCabecera::kFalta, 1);
  }
  // The length includes the CRLF: "PROXY UNKNOWN" has its CR at 13, so largo is 15.
  const std::size_t largo = fin + 2;
  std::string_view resto(reinterpret_cast<const char*>(datos) + kFirmaV1.size(), fin - kFirmaV1.size());

  // The receiver ignores whatever follows UNKNOWN on the line.
  if (resto == "UNKNOWN" || resto.starts_with("UNKNOWN ")) {
    CabeceraProxy c = Estado(EstadoCabecera::kLista, 1, largo);
    c.orden = OrdenCabecera::kDesconocido;
    return c;
  }
  const bool v4 = resto.starts_with("TCP4 ");
  if (!v4 && !resto.starts_with("TCP6 ")) return Estado(EstadoCabecera::kMalformada, 1);
  resto.remove_prefix(5);
  std::string_view origen, destino, puertoOrigen, puertoDestino;
  if (!Campo(resto, false, &origen) || !Campo(resto, false, &destino) || !Campo(resto, false, &puertoOrigen) ||
      !Campo(resto, true, &puertoDestino)) {
    return Estado(EstadoCabecera::kMalformada, 1);
  }
  CabeceraProxy c = Estado(EstadoCabecera::kLista, 1, largo);
  uint32_t po = 0, pd = 0;
  if (!Decimal(puertoOrigen, 65535, &po) || !Decimal(puertoDestino, 65535, &pd))
    return Estado(EstadoCabecera::kMalformada, 1);
  c.puertoOrigen = static_cast<uint16_t>(po);
  c.puertoDestino = static_cast<uint16_t>(pd);
  if (v4) {
    if (!Ipv4Canonica(origen, &c.origen) || !Ipv4Canonica(destino, &c.destino))
      return Estado(EstadoCabecera::kMalformada, 1);
    return c;
  }
  // Both addresses of TCP6 must be IPv6 texts (at most 45 characters, an
  // IPv4-mapped one written with its dotted tail).
  uint8_t o6[16], d6[16];
  char texto[46];
  for (auto [t, bin] : {std::pair{origen, o6}, std::pair{destino, d6}}) {
    if (t.size() >= sizeof texto) return Estado(EstadoCabecera::kMalformada, 1);
    std::memcpy(texto, t.data(), t.size());
    texto[t.size()] = '\0';
    if (inet_pton(AF_INET6, texto, bin) != 1) return Estado(EstadoCabecera::kMalformada, 1);
  }
  // A mapped source gives an IPv4 result, with an unmapped destination reported as 0. An unmapped
  // source keeps `largo` but reports kNoIpv4.
  if (Ipv4Mapeada(o6, &c.origen)) {
    if (!Ipv4Mapeada(d6, &c.destino)) c.destino = 0;
    return c;
  }
  c.estado = EstadoCabecera::kNoIpv4;
  return c;
}

CabeceraProxy LeeV2(const uint8_t* datos, std::size_t n) {
  if (!PrefijoDe(datos, n, kFirmaV2, sizeof kFirmaV2)) return Estado(EstadoCabecera::kMalformada, 2);
  // Bytes 12 and 13 are judged as soon as they arrive, before the 16 fixed bytes are complete; the
  // family byte is checked only under the PROXY command 0x21.
  if (n > 12 && datos[12] != 0x20 && datos[12] != 0x21) return Estado(EstadoCabecera::kMalformada, 2);
  const bool local = n > 12 && datos[12] == 0x20;
  if (n > 13 && !local) {
    switch (datos[13]) {
      case kSinFamilia:
      case kTcp4:
      case kUdp4:
      case kTcp6:
      case kUdp6:
      case kUnixStream:
      case kUnixDgram:
        break;
      default:
        return Estado(EstadoCabecera::kMalformada, 2);
    }
  }
  if (n < kFijoV2) return Estado(EstadoCabecera::kFalta, 2);
  const std::size_t direcciones = mvl::bytes::LeeBE16(datos + 14);
  // The big-endian length at offset 14 counts only the address block, so a TCP4 block of 12 makes
  // a 28-byte header. The limit is checked before waiting for the block.
  const std::size_t largo = kFijoV2 + direcciones;
  if (largo > kMaxCabeceraV2) return Estado(EstadoCabecera::kDemasiadoLarga, 2);
  if (n < largo) return Estado(EstadoCabecera::kFalta, 2);

  CabeceraProxy c = Estado(EstadoCabecera::kLista, 2, largo);
  // LOCAL: the balancer's own connection; its address block, if any, is ignored.
  if (local) {
    c.orden = OrdenCabecera::kLocal;
    return c;
  }
  const uint8_t* a = datos + kFijoV2;
  switch (datos[13]) {
    case kSinFamilia:
      c.orden = OrdenCabecera::kDesconocido;
      return c;
    case kTcp4:
    case kUdp4:
      // Only a minimum is required; a longer block is accepted, and its extra bytes are skipped
      // together with the header.
      if (direcciones < kDireccionesV4) return Estado(EstadoCabecera::kMalformada, 2);
      std::memcpy(&c.origen, a, 4);
      std::memcpy(&c.destino, a + 4, 4);
      c.puertoOrigen = mvl::bytes::LeeBE16(a + 8);
      c.puertoDestino = mvl::bytes::LeeBE16(a + 10);
      return c;
    case kTcp6:
    case kUdp6:
      if (direcciones < kDireccionesV6) return Estado(EstadoCabecera::kMalformada, 2);
      c.puertoOrigen = mvl::bytes::LeeBE16(a + 32);
      c.puertoDestino = mvl::bytes::LeeBE16(a + 34);
      if (Ipv4Mapeada(a, &c.origen)) {
        if (!Ipv4Mapeada(a + 16, &c.destino)) c.destino = 0;
        return c;
      }
      c.estado = EstadoCabecera::kNoIpv4;
      return c;
    default:  // a local socket's path
      if (direcciones < kDireccionesUnix) return Estado(EstadoCabecera::kMalformada, 2);
      c.estado = EstadoCabecera::kNoIpv4;
      return c;
  }
}

std::string Numero(uint32_t v) { return std::to_string(v); }

void Ipv4(const std::string& texto, uint8_t* b) {
  in_addr a{};
  inet_pton(AF_INET, texto.c_str(), &a);
  std::memcpy(b, &a, 4);
}

}  // namespace

CabeceraProxy LeeCabeceraProxy(const uint8_t* datos, std::size_t n) {
  if (n == 0) return Estado(EstadoCabecera::kFalta, 0);
  // An empty buffer gives kFalta and any other first byte gives kMalformada, both with version 0.
  if (datos[0] == kFirmaV1[0]) return LeeV1(datos, n);
  if (datos[0] == kFirmaV2[0]) return LeeV2(datos, n);
  return Estado(EstadoCabecera::kMalformada, 0);
}

bool EmpiezaComoCabeceraProxy(const uint8_t* datos, std::size_t n) {
  // From two bytes on, the bytes present must agree with the start of either signature.
  if (n < 2) return false;
  return PrefijoDe(datos, n, reinterpret_cast<const uint8_t*>(kFirmaV1.data()), kFirmaV1.size()) ||
         PrefijoDe(datos, n, kFirmaV2, sizeof kFirmaV2);
}

std::string CabeceraProxyV1(const std::string& origen, const std::string& destino, uint16_t puertoOrigen,
                            uint16_t puertoDestino) {
  return "PROXY TCP4 " + origen + " " + destino + " " + Numero(puertoOrigen) + " " + Numero(puertoDestino) + "\r\n";
}

std::string CabeceraProxyV2(const std::string& origen, const std::string& destino, uint16_t puertoOrigen,
                            uint16_t puertoDestino, const std::string& extra) {
  std::string c(reinterpret_cast<const char*>(kFirmaV2), sizeof kFirmaV2);
  uint8_t fijo[4 + kDireccionesV4];
  // After the signature come 0x21, the TCP4 family, the block length, both addresses and both
  // ports; `extra` follows the ports and is counted in the length.
  fijo[0] = 0x21;
  fijo[1] = kTcp4;
  mvl::bytes::EscribeBE16(fijo + 2, static_cast<uint16_t>(kDireccionesV4 + extra.size()));
  Ipv4(origen, fijo + 4);
  Ipv4(destino, fijo + 8);
  mvl::bytes::EscribeBE16(fijo + 12, puertoOrigen);
  mvl::bytes::EscribeBE16(fijo + 14, puertoDestino);
  c.append(reinterpret_cast<const char*>(fijo), sizeof fijo);
  return c + extra;
}

std::string CabeceraProxyV2Local() {
  std::string c(reinterpret_cast<const char*>(kFirmaV2), sizeof kFirmaV2);
  // Command 0x20, family 0 and length 0 make 16 bytes, which LeeV2 reads as kLista, kLocal, largo
  // 16.
  c += std::string("\x20\x00\x00\x00", 4);
  return c;
}
