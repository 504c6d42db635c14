// The product's version, one for every program and the package: V52.1.3 of
// Morvale/PX.  The banners, the journal's first line, `--version` and the Debian
// package all take it from here.
#pragma once

namespace mvl::version {

inline constexpr int kVersion = 52;
inline constexpr int kRelease = 1;
inline constexpr int kModificacion = 3;
inline constexpr const char* kFecha = "Sep 14 2026";
// "52.1.3", as the package spells it.
inline constexpr const char* kTexto = "52.1.3";

}  // namespace mvl::version
