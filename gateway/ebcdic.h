// Host names travel to and from the site's hosts in EBCDIC (IBM code page 284, Spain
// and Latin America); the gateway works in ISO-8859-1.  The two tables are each a
// one-to-one mapping of all 256 byte values and each the other's exact inverse, so a
// name survives any number of round trips.
#pragma once

#include <cstddef>

// Convert `n` bytes in place.
void AsciiAEbcdic(unsigned char* bytes, std::size_t n);
void EbcdicAAscii(unsigned char* bytes, std::size_t n);

inline void AsciiAEbcdic(char* bytes, std::size_t n) {
  AsciiAEbcdic(reinterpret_cast<unsigned char*>(bytes), n);
}
inline void EbcdicAAscii(char* bytes, std::size_t n) {
  EbcdicAAscii(reinterpret_cast<unsigned char*>(bytes), n);
}
