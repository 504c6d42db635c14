// "ipnotraza.cfg", the callers whose new connections are not journalled, and the
// test made with it on every accepted call.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/comun.h"
#include "gateway/estado.h"
#include "gateway/inicio.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Prepara();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t n) {
  fuzz::EscribeEntrada("ipnotraza.cfg", datos, n);
  LeerIpsSinTraza("ipnotraza.cfg");
  for (const auto& ip : g_IpsSinTraza)
    if (std::memchr(ip, 0, sizeof ip) == nullptr) __builtin_trap();
  IpConTraza("127.0.0.1");
  // The first line as a caller's address: a listed address is not traced.  A
  // carriage return is dropped and the byte after it taken as it is (a second
  // carriage return included).
  std::string primera;
  for (std::size_t i = 0; i < n; ++i) {
    uint8_t c = datos[i];
    if (c == '\r') {
      if (++i == n) break;
      c = datos[i];
    }
    if (c == '\n') break;
    primera += static_cast<char>(c);
  }
  if (primera.size() >= 7 && primera.size() <= 15 && primera.find('\0') == std::string::npos &&
      IpConTraza(primera.c_str()))
    __builtin_trap();
  return 0;
}
