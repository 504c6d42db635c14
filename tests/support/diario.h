// The journal's lines and their texts, for the journal's tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "journal/formato.h"

namespace prueba {

// The lines of a text, each without its line feed; a last piece without one is not a
// line (the journal always ends its lines).
inline std::vector<std::string> Lineas(const std::string& texto) {
  std::vector<std::string> lineas;
  size_t inicio = 0;
  for (size_t fin; (fin = texto.find('\n', inicio)) != std::string::npos; inicio = fin + 1) {
    lineas.push_back(texto.substr(inicio, fin - inicio));
  }
  return lineas;
}

// The event text of a journal line; a line too short to hold one reads as a text
// no event has, so that a comparison with it fails.
inline std::string Texto(const std::string& linea) {
  const std::optional<diario::Campos> c = diario::Parte(linea);
  return c ? std::string(c->texto) : "<not a journal line: " + linea + ">";
}

}  // namespace prueba
