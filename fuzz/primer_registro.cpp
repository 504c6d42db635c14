// The first record of a call as the gateway reads it as its bytes arrive, and then
// judges it: the reader, both validators, the call key and, for a partner's
// user data, the record the host would get.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/alarma/clavelog.h"
#include "fuzz/comun.h"
#include "gateway/datosusuario.h"
#include "gateway/estado.h"
#include "gateway/lector.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Prepara();
  g_bCheckDns = false;  // no name look-ups: a fuzzer sends no queries out
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t n) {
  // The input arrives in pieces whose sizes its own bytes choose (the first byte of
  // each piece, modulo 8, plus one), as a peer's writes would.
  LectorRegistro lector(7, "127.0.0.1");
  LectorRegistro::Veredicto v;
  std::size_t i = 0;
  while (v.tipo == kLeidoPendiente && i < n) {
    const std::size_t trozo = std::min<std::size_t>({static_cast<std::size_t>(datos[i] % 8) + 1, lector.Falta(), n - i});
    if (trozo == 0) __builtin_trap();  // a reader still reading always asks for bytes
    std::memcpy(lector.Hueco(), datos + i, trozo);
    i += trozo;
    v = lector.Recibido(static_cast<ssize_t>(trozo));
  }
  if (v.tipo == kLeidoPendiente) v = lector.TiempoAgotado();
  const int tipo = v.tipo;
  const std::vector<uint8_t>& registro = lector.registro();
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
  return 0;
}
