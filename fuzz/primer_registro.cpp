// The first record of a call as the gateway reads it off an accepted socket, and
// then judges it: the reader, both validators, the call key and, for a partner's
// user data, the record the host would get.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/alarma/clavelog.h"
#include "fuzz/comun.h"
#include "gateway/datosusuario.h"
#include "gateway/estado.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Prepara();
  g_bCheckDns = false;  // no name look-ups: a fuzzer sends no queries out
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t n) {
  int lector = -1, escritor = -1;
  if (!fuzz::ParConEntrada(datos, n, &lector, &escritor)) return 0;
  std::vector<uint8_t> registro;
  const int tipo = LeerDatosDesconocidosUsuario(lector, "127.0.0.1", &registro);
  ClaveLog clave{};
  if (tipo == kLeidoDatosUsuario) {
    if (registro.size() < kLargoDatosUsuario) __builtin_trap();  // kind 1 promises 20 bytes or more
    ConstruirClaveLog(registro.data(), &clave);
    if (ValidarDatosUsuario(registro.data()) == 1) {
      DatosEncapsulados enc{};
      EncapsularDatosUsuario(registro.data(), "127.0.0.1", &enc);
    }
  } else if (tipo == kLeidoEncapsulados) {
    if (registro.size() != kLargoEncapsulados) __builtin_trap();
    ConstruirClaveLog(registro.data() + 4, &clave);
    if (ValidarEncapsulados(registro.data()) == 1) ValidarDatosUsuario(registro.data() + 4);
  }
  close(lector);
  close(escritor);
  return 0;
}
