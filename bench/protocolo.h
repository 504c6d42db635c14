// What a benchmark call carries after the relay's own handshake: a header that tells
// the host how many bytes come and how to answer them, then the bytes.  The host plays the site's host
// for the gateway (which puts the 112-byte encapsulated record first) and a plain
// TCP server for the peers that relay without a handshake; the header's first byte
// ('M') can never start an encapsulated record (0x6F), so the host tells them apart.
//
//   0 magic "MVLB" | 4 version (2) | 6 mode (2) | 8 stream seed, LE (8) | 16 length, LE (8)
//
// The host answers the header with one greeting byte at once (the partner times the
// call's set-up up to it).  Then, by the header's mode:
//   turn    reads the announced bytes, checks them, and sends as many of its own back
//           (a file sent, then one fetched: one direction at a time);
//   duplex  sends as many of its own while it reads and checks the partner's (two
//           files crossing: both directions at once, each independent of the other);
//   echo    writes back what it reads while it reads (both directions at once, and
//           coupled: the host stops reading while it cannot write).
// Then it expects the end of the call: a release record with code 5 from the gateway
// (its partner closed), nothing from the peers.
#pragma once

#include <cstdint>
#include <cstring>

namespace banco {

inline constexpr char kMagia[4] = {'M', 'V', 'L', 'B'};
inline constexpr uint16_t kVersionProtocolo = 2;
inline constexpr uint16_t kModoTurno = 0;
inline constexpr uint16_t kModoEco = 1;
inline constexpr uint16_t kModoDuplex = 2;
inline constexpr uint8_t kSaludo = 'G';

struct Cabecera {
  char magia[4];
  uint16_t version;
  uint16_t modo;
  uint64_t semilla;
  uint64_t longitud;
};
static_assert(sizeof(Cabecera) == 24);

// The bytes the host sends back in turn and duplex modes: a stream of their own.
inline uint64_t SemillaVuelta(uint64_t semilla) { return semilla ^ 0x8000000000000000ULL; }

inline Cabecera NuevaCabecera(uint64_t semilla, uint64_t longitud, uint16_t modo = kModoTurno) {
  Cabecera c{};
  std::memcpy(c.magia, kMagia, sizeof kMagia);
  c.version = kVersionProtocolo;
  c.modo = modo;
  c.semilla = semilla;
  c.longitud = longitud;
  return c;
}

inline bool CabeceraValida(const Cabecera& c) {
  return std::memcmp(c.magia, kMagia, sizeof kMagia) == 0 && c.version == kVersionProtocolo &&
         (c.modo == kModoTurno || c.modo == kModoEco || c.modo == kModoDuplex);
}

}  // namespace banco
