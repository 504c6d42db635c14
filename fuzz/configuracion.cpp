// "mvlproxy.cfg" as the gateway loads it at start and on a reload: the input is the
// file; a configuration that loads is deep-copied and both are released, as the
// reload does.
#include <cstdint>
#include <cstring>

#include "fuzz/comun.h"
#include "gateway/leerconfproxy/leerconfproxy.h"

namespace {
// Static: the record holds 50 listening ports, too big for a fuzzer's stack frame.
EntornoProxy g_leido, g_copia;
char g_ips[kMaxIpsPermitidas][kLargoIp];
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Prepara();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t n) {
  fuzz::EscribeEntrada("mvlproxy.cfg", datos, n);
  int nIps = 0;
  const int r = LeerEntornoProxy(&g_leido, g_ips, &nIps);
  if (r == 0) {
    if (g_leido.nPuertos == 0 || g_leido.nPuertos > MAX_LISTENERS) __builtin_trap();
    for (int i = 0; i < g_leido.nPuertos; ++i) {
      const PuertoEscucha& p = g_leido.puertos[i];
      for (int j = 0; j < p.nRutas; ++j)
        if (p.lRutas[j].nHosts == 0 || p.lRutas[j].nHosts > MAX_IPS_BACKUP) __builtin_trap();
    }
    CopiarEntornoProxy(&g_copia, &g_leido);
    BorrarEntornoProxy(&g_copia);
  } else if (g_leido.nPuertos != 0) {
    __builtin_trap();  // a failed load leaves the record empty
  }
  BorrarEntornoProxy(&g_leido);
  return 0;
}
