// A trusted balancer's PROXY header as the gateway reads it: the judgement of every
// prefix of the input (a verdict that is final never changes with more bytes, a
// whole header lies within the bytes and the protocol's bounds), and the reader the
// call feeds, in pieces whose sizes the input's own bytes choose, taking only what
// the verdicts say.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "fuzz/comun.h"
#include "gateway/cabeceraproxy.h"
#include "gateway/lector.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Prepara();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t n) {
  const CabeceraProxy todo = LeeCabeceraProxy(datos, n);
  if (todo.estado == EstadoCabecera::kLista && (todo.largo > n || todo.largo > kMaxCabeceraProxy)) __builtin_trap();
  if (todo.estado == EstadoCabecera::kFalta && n >= kMaxCabeceraProxy) __builtin_trap();  // never asks for more than the most
  // The first final verdict of the prefixes is the verdict of the whole input.
  for (size_t p = 0; p <= std::min(n, kMaxCabeceraProxy); ++p) {
    const CabeceraProxy c = LeeCabeceraProxy(datos, p);
    if (c.estado == EstadoCabecera::kFalta) continue;
    if (c.estado != todo.estado || c.largo != todo.largo || c.origen != todo.origen) __builtin_trap();
    break;
  }
  if (n >= 2) EmpiezaComoCabeceraProxy(datos, n);

  LectorCabecera lector(9, "10.9.9.9");
  size_t i = 0;
  LectorCabecera::Veredicto v;
  while (!v.hecho && i < n) {
    const size_t mirar = std::min<size_t>({static_cast<size_t>(datos[i] % 32) + 1, lector.Falta(), n - i});
    if (mirar == 0) __builtin_trap();  // a reader still reading always has room
    std::memcpy(lector.Hueco(), datos + i, mirar);
    v = lector.Mirado(static_cast<long>(mirar));
    if (v.tomar > mirar || (!v.hecho && v.tomar != mirar)) __builtin_trap();
    i += v.tomar;
  }
  if (!v.hecho) v = lector.TiempoAgotado();
  if (v.resultado == kProxyOrigen && todo.estado != EstadoCabecera::kLista) __builtin_trap();
  return 0;
}
