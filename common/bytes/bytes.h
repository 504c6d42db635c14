// Big-endian (network order) integers in byte buffers: the wire records of the
// system (the IPC frame, the log server's request, the user data records) keep their
// integers this way.  Each read and write goes through memcpy, so a buffer needs no
// alignment and no type is punned.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace mvl::bytes {

inline uint16_t LeeBE16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return ntohs(v);
}

inline uint32_t LeeBE32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return ntohl(v);
}

inline void EscribeBE16(uint8_t* p, uint16_t v) {
  v = htons(v);
  std::memcpy(p, &v, sizeof v);
}

inline void EscribeBE32(uint8_t* p, uint32_t v) {
  v = htonl(v);
  std::memcpy(p, &v, sizeof v);
}

// Appends the four bytes of v, most significant first.
inline void AnadeBE32(std::string& s, uint32_t v) {
  uint8_t b[sizeof v];
  EscribeBE32(b, v);
  s.append(reinterpret_cast<const char*>(b), sizeof b);
}

}  // namespace mvl::bytes
