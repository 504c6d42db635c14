// Test support: whether the Windows build runs under Wine, for the few cases that
// Wine cannot show.  Such a case skips there, saying what Wine lacks; on Windows
// itself it runs.  Header only.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#endif

namespace prueba {

// True under Wine: its ntdll.dll exports wine_get_version, which Windows' does not.
inline bool BajoWine() {
#ifdef _WIN32
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace prueba
