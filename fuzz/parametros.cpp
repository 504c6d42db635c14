// The product's parameter files ("morvalepx.dat" and the log server's own), read
// with the journal library's parser: the input is the file, the wanted names are a
// fixed few and one taken from the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/comun.h"
#include "journal/notum.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Prepara();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t n) {
  fuzz::EscribeEntrada("morvalepx.dat", datos, n);
  TK_Parametro p[4] = {};
  std::strcpy(p[0].nombre, "LOGF_MAX");
  std::strcpy(p[1].nombre, "PUERTO");
  std::strcpy(p[2].nombre, "");
  // A name from the input: up to its first '=' or 49 bytes.
  std::size_t k = 0;
  while (k < n && k < sizeof p[3].nombre - 1 && datos[k] != '=' && datos[k] != 0) ++k;
  std::memcpy(p[3].nombre, datos, k);
  if (TK_ParseFile("morvalepx.dat", 4, p) != 0) __builtin_trap();
  for (auto& e : p) {
    // A value is a piece of the file: never longer than it.
    if (e.valor != nullptr && std::strlen(e.valor) > n) __builtin_trap();
    free(e.valor);
  }
  return 0;
}
