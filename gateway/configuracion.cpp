/*
 * Snapshots the global proxy environment and allowed hosts into a new shared Configuracion,
 * clamping the host count to the array's bounds.
 */
#include "gateway/configuracion.h"

#include <cstring>

#include "gateway/estado.h"

PConfiguracion CopiaConfiguracion() {
  auto c = std::make_shared<Configuracion>();
  CopiarEntornoProxy(&c->entorno, &g_EntornoProxy);
  const int n = g_nIpsPermitidas < kMaxIpsPermitidas ? g_nIpsPermitidas : kMaxIpsPermitidas;
  std::memcpy(c->ipsPermitidas, g_IpsPermitidas, sizeof c->ipsPermitidas);
  c->nIpsPermitidas = n < 0 ? 0 : n;
  return c;
}
