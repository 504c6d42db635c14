// "ipPermitidas.cfg", the hosts that may ask the gateway to call out.
#include <cstdint>
#include <cstring>

#include "fuzz/comun.h"
#include "gateway/leerconfproxy/leerconfproxy.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Prepara();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t n) {
  fuzz::EscribeEntrada("ipPermitidas.cfg", datos, n);
  char ips[kMaxIpsPermitidas][kLargoIp] = {};
  int nIps = 0;
  LeerIpsPermitidas(ips, &nIps);
  if (nIps < 0) __builtin_trap();
  // Every stored entry is a terminated text inside its 16 bytes.
  for (int i = 0; i < kMaxIpsPermitidas; ++i)
    if (std::memchr(ips[i], 0, kLargoIp) == nullptr) __builtin_trap();
  return 0;
}
