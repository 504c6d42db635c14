/*
 * Rebuilds the index from the journal's first byte, in 64 KiB blocks, through one diario::Reindexa
 * so that a piece spanning two blocks still gets a single record; each block's records are written
 * before the next read.
 */
#include "journal/indice.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "common/ficheros/ficheros.h"
#include "journal/formato.h"

namespace notum {

using mvl::ficheros::EscribeTodo;
using mvl::ficheros::LeeTodo;

off_t RehaceIndice(int fdDiario, off_t tamDiario, int fdIndice) {
  // Emptied first, so the index holds only what this call writes, 18 bytes per piece.
  if (!mvl::ficheros::Trunca(fdIndice, 0)) return -1;
  diario::Reindexa reindexa;
  std::string registros;
  char bloque[65536];
  off_t escrito = 0;
  for (off_t pos = 0; pos < tamDiario;) {
    const std::size_t n = static_cast<std::size_t>(std::min<off_t>(sizeof bloque, tamDiario - pos));
    if (!LeeTodo(fdDiario, bloque, n, pos)) return -1;
    reindexa.Anade(std::string_view(bloque, n), registros);
    pos += static_cast<off_t>(n);
    if (!EscribeTodo(fdIndice, registros.data(), registros.size())) return -1;
    escrito += static_cast<off_t>(registros.size());
    registros.clear();
  }
  return escrito;
}

}  // namespace notum
