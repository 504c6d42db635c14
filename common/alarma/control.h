// The one rule for bytes that must not leave the process raw in an event text.
//
// Event texts carry what peers sent: a NIF's last character is not validated, and a
// host's destination name is converted from EBCDIC, where 0x25 is a line feed.  A
// line feed or carriage return there would split a journal line, a syslog datagram
// or the syslog client's local file into lines the peer chooses; other control bytes
// would reach an operator's terminal.  The journal and the syslog client both write
// every such byte (below 0x20, and DEL) as '?'.  Bytes from 0x80 up are text
// ("señal" in UTF-8) and stay.
#pragma once

#include <cstddef>

inline constexpr char kSustitutoControl = '?';

constexpr bool EsControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

constexpr char SinControl(char c) { return EsControl(c) ? kSustitutoControl : c; }

// Replaces, in place, every control byte of the `n` bytes at `p`.
constexpr void QuitaControles(char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) p[i] = SinControl(p[i]);
}
