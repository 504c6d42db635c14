// Integers from the texts of settings (environment variables, parameter files):
// leniently, as atoi reads them, or strictly, the whole text a number in range.
#pragma once

#include <algorithm>
#include <cerrno>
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

// The whole text as a decimal number within [min, max]: blanks before it and a sign
// are allowed, nothing after it.  False (and *v untouched) when it is not one.
inline bool EnteroEstricto(const char* s, long min, long max, long* v) {
  if (s == nullptr) return false;
  char* fin = nullptr;
  errno = 0;
  const long n = std::strtol(s, &fin, 10);
  if (errno != 0 || fin == s || *fin != '\0' || n < min || n > max) return false;
  *v = n;
  return true;
}

}  // namespace mvl::texto
