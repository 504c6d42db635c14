// The figures of a run: one table per scenario on standard output, each relay's
// figure beside its ratio to the compared relay's, the targets with their verdicts,
// and the same in a JSON file.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace banco {

// One relay in one scenario: the median of its rounds.
struct Fila {
  std::string relevo;
  bool medido = false;       // false: skipped (with `nota` saying why)
  bool repetir = true;       // false: its result would only repeat (a stall), later rounds skip it
  double valor = 0;
  // Further figures, in column order.  "wrong" (calls or streams that carried a wrong
  // byte) is the total of all rounds; every other one the median of the rounds.
  std::vector<std::pair<std::string, double>> extras;
  std::string nota;

  std::optional<double> Extra(const std::string& clave) const;
};

struct Escenario {
  std::string id;        // "throughput-1", "setup-20", ...
  std::string titulo;
  std::string unidad;    // of `valor`
  bool mayorEsMejor = true;
  std::vector<Fila> filas;
};

enum class Veredicto { Cumplido, NoCumplido, SinCifra };

// One performance target of the gateway with its figures from the run.
struct Objetivo {
  std::string id;                    // "echo-1", "setup-20.p99", "held-500.pss", ...
  std::string texto;                 // the target in words
  std::string unidad;
  std::optional<double> valor;       // the gateway's figure
  std::string contra;                // the relay it is set against
  std::optional<double> valorContra;
  std::optional<double> ratio;       // valor / valorContra
  std::string exigencia;             // what meets it: ">= 0.8x", "<= 8 KiB", ...
  Veredicto veredicto = Veredicto::SinCifra;
  std::string nota;                  // what qualifies the figure
};

struct Informe {
  std::string modo;  // "quick" or "full"
  std::map<std::string, std::string> maquina;
  std::map<std::string, std::string> ajustes;  // how the run was made
  std::vector<Escenario> escenarios;
  std::vector<Objetivo> objetivos;

  // The measured row of `relevo` in scenario `id`, or null.
  const Fila* Busca(const std::string& id, const std::string& relevo) const;
};

// The machine the run is on: processor, cores, memory, kernel, compiler of mvlbench.
std::map<std::string, std::string> DescribeMaquina();

// The table of one scenario (ratios against the row named `referencia`).
std::string Tabla(const Escenario& e, const std::string& referencia);

// The targets with their figures and verdicts, as a table.
std::string TablaObjetivos(const Informe& inf);

// "met", "not met", "no figure".
const char* TextoVeredicto(Veredicto v);

// The whole run as JSON.
std::string Json(const Informe& inf, const std::string& referencia);

}  // namespace banco
