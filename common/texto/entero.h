// Integers from the texts of settings (environment variables, parameter files).
#pragma once

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace mvl::texto {

// The decimal value of a text the way the C library's atoi reads it (leading blanks,
// an optional sign, digits; anything else gives 0), held within int: a number too
// large for it is the nearest int, where atoi's result would be undefined.
inline int EnteroAcotado(const char* s) {
  const long v = std::strtol(s, nullptr, 10);
  return static_cast<int>(std::clamp<long>(v, INT_MIN, INT_MAX));
}

}  // namespace mvl::texto
