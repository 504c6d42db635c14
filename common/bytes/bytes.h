// Big-endian (network order) integers in byte buffers: the wire records of the
// system (the IPC frame, the log server's request, the user data records) keep their
// integers this way.  Bytes are read and written one by one, so a buffer needs no
// alignment, no type is punned, and no system header is needed.
#pragma once

#include <cstdint>
#include <string>

namespace mvl::bytes {

inline uint16_t LeeBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

inline uint32_t LeeBE32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline void EscribeBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

inline void EscribeBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Appends the four bytes of v, most significant first.
inline void AnadeBE32(std::string& s, uint32_t v) {
  uint8_t b[sizeof v];
  EscribeBE32(b, v);
  s.append(reinterpret_cast<const char*>(b), sizeof b);
}

}  // namespace mvl::bytes
