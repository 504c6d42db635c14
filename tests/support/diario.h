// Test support: the gateway's journal read back, line by line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "journal/formato.h"
#include "tests/support/ficheros.h"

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

// One journal line: the call's key, without its padding, and the event's text.
struct LineaDiario {
  std::string origen;
  std::string destino;
  std::string aplicacion;
  std::string texto;
};

// The lines of the journal file `ruta`, in order.
inline std::vector<LineaDiario> LeeDiario(const std::string& ruta = diario::kDiario) {
  std::vector<LineaDiario> lineas;
  for (const std::string& l : Lineas(LeeFichero(ruta))) {
    const std::optional<diario::Campos> c = diario::Parte(l);
    if (!c) {
      lineas.push_back({"", "", "", Texto(l)});
      continue;
    }
    lineas.push_back({std::string(diario::SinRelleno(c->origen)), std::string(diario::SinRelleno(c->destino)),
                      std::string(diario::SinRelleno(c->aplicacion)), std::string(c->texto)});
  }
  return lineas;
}

// The event texts of the journal file `ruta`, in order.
inline std::vector<std::string> TextosDiario(const std::string& ruta = diario::kDiario) {
  std::vector<std::string> textos;
  for (const std::string& l : Lineas(LeeFichero(ruta))) textos.push_back(Texto(l));
  return textos;
}

}  // namespace prueba
