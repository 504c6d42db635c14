// The figures of a run: one table per scenario on standard output, each relay's
// figure beside its ratio to the gateway's, and the same in a JSON file.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace banco {

struct Fila {
  std::string relevo;
  bool medido = false;       // false: skipped (with `nota` saying why)
  double valor = 0;
  std::vector<std::pair<std::string, double>> extras;  // further figures, in column order
  std::string nota;
};

struct Escenario {
  std::string id;        // "throughput-1", "setup-20", ...
  std::string titulo;
  std::string unidad;    // of `valor`
  bool mayorEsMejor = true;
  std::vector<Fila> filas;
};

struct Informe {
  std::string modo;  // "quick" or "full"
  std::map<std::string, std::string> maquina;
  std::vector<Escenario> escenarios;
};

// The machine the run is on: processor, cores, memory, kernel, compiler of mvlbench.
std::map<std::string, std::string> DescribeMaquina();

// The table of one scenario (ratios against the row named `referencia`).
std::string Tabla(const Escenario& e, const std::string& referencia);

// The whole run as JSON.
std::string Json(const Informe& inf, const std::string& referencia);

}  // namespace banco
