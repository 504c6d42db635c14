// Both validators, the call key and the encapsulation straight on the input bytes,
// laid over a record of the largest size (a shorter input reads as zeros after its
// end), with the caller's address taken from the input as well.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/alarma/clavelog.h"
#include "fuzz/comun.h"
#include "gateway/datosusuario.h"
#include "gateway/estado.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Prepara();
  g_bCheckDns = false;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t n) {
  uint8_t registro[kLargoEncapsulados] = {};
  std::memcpy(registro, datos, n < sizeof registro ? n : sizeof registro);
  ClaveLog clave{};
  ConstruirClaveLog(registro, &clave);
  ConstruirClaveLog(registro + 4, &clave);
  // The key's texts are terminated inside their fields, whatever the bytes were.
  if (std::memchr(clave.origen, 0, sizeof clave.origen) == nullptr ||
      std::memchr(clave.destino, 0, sizeof clave.destino) == nullptr ||
      std::memchr(clave.aplicacion, 0, sizeof clave.aplicacion) == nullptr)
    __builtin_trap();
  ValidarDatosUsuario(registro);
  ValidarDatosUsuario(registro + 4);
  ValidarEncapsulados(registro);
  // The caller's address as the accept loop writes it: a dotted IPv4 text.
  const uint8_t* ip = n > sizeof registro + 4 ? datos + sizeof registro : registro + 42;
  char texto[16];
  snprintf(texto, sizeof texto, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
  DatosEncapsulados enc{};
  EncapsularDatosUsuario(registro, texto, &enc);
  if (std::memcmp(enc.ip, ip, 4) != 0 || enc.longitud != 0x6F) __builtin_trap();
  return 0;
}
