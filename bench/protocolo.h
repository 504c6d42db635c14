// What a benchmark call carries after the relay's own handshake: a header that tells
// the host how many bytes to echo, then the bytes.  The host plays the site's host
// for the gateway (which puts the 112-byte encapsulated record first) and a plain
// TCP server for the peers that relay without a handshake; the header's first byte
// ('M') can never start an encapsulated record (0x6F), so the host tells them apart.
//
//   0 magic "MVLB" | 4 version | 8 stream seed, LE (8) | 16 bytes to echo, LE (8)
//
// The host answers the header with one greeting byte at once (the partner times the
// call's set-up up to it), then echoes exactly the announced bytes, then expects
// the end of the call: a release record with code 5 from the gateway (its partner
// closed), nothing from the peers.
#pragma once

#include <cstdint>
#include <cstring>

namespace banco {

inline constexpr char kMagia[4] = {'M', 'V', 'L', 'B'};
inline constexpr uint32_t kVersionProtocolo = 1;
inline constexpr uint8_t kSaludo = 'G';
inline constexpr uint64_t kEcoSinFin = ~0ULL;  // a call held open until its partner leaves

struct Cabecera {
  char magia[4];
  uint32_t version;
  uint64_t semilla;
  uint64_t longitud;
};
static_assert(sizeof(Cabecera) == 24);

inline Cabecera NuevaCabecera(uint64_t semilla, uint64_t longitud) {
  Cabecera c{};
  std::memcpy(c.magia, kMagia, sizeof kMagia);
  c.version = kVersionProtocolo;
  c.semilla = semilla;
  c.longitud = longitud;
  return c;
}

inline bool CabeceraValida(const Cabecera& c) {
  return std::memcmp(c.magia, kMagia, sizeof kMagia) == 0 && c.version == kVersionProtocolo;
}

}  // namespace banco
