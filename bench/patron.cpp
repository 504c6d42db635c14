#include "bench/patron.h"

#include <bit>
#include <cstring>

namespace banco {

static_assert(std::endian::native == std::endian::little, "words are laid out byte 0 first");

namespace {

// One 64-bit word per 8 bytes of stream: a multiplicative hash of the word index,
// mixed with the stream's seed.  Cheap enough to verify at several GiB/s.
inline uint64_t Palabra(uint64_t semilla, uint64_t k) {
  uint64_t x = (k + 1) * 0x9E3779B97F4A7C15ULL ^ (semilla * 0xD1B54A32D192ED03ULL);
  return x ^ (x >> 29);
}

inline uint8_t Byte(uint64_t semilla, uint64_t pos) {
  return static_cast<uint8_t>(Palabra(semilla, pos / 8) >> (8 * (pos % 8)));
}

}  // namespace

void LlenaPatron(uint64_t semilla, uint64_t desde, uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  for (; i < n && (desde + i) % 8 != 0; ++i) p[i] = Byte(semilla, desde + i);
  for (; i + 8 <= n; i += 8) {
    const uint64_t w = Palabra(semilla, (desde + i) / 8);
    std::memcpy(p + i, &w, 8);  // little-endian: byte j of the word is stream byte j
  }
  for (; i < n; ++i) p[i] = Byte(semilla, desde + i);
}

bool CompruebaPatron(uint64_t semilla, uint64_t desde, const uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  for (; i < n && (desde + i) % 8 != 0; ++i)
    if (p[i] != Byte(semilla, desde + i)) return false;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w != Palabra(semilla, (desde + i) / 8)) return false;
  }
  for (; i < n; ++i)
    if (p[i] != Byte(semilla, desde + i)) return false;
  return true;
}

}  // namespace banco
