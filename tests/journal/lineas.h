// The journal's lines, for the journal's tests.
#pragma once

#include <string>
#include <vector>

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

}  // namespace prueba
