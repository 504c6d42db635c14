/*
 * Turns measured results into text and JSON: Tabla prints one scenario with each relay's value,
 * its ratio to a named reference relay and any extra figures, TablaObjetivos prints the gateway's
 * targets with a count of those met, and Json writes targets and scenarios together with the
 * machine and settings maps. Every figure passes through Num and every string through Escapa.
 * Tabla and Json pick the reference row with the same Referencia, so their ratios agree.
 * DescribeMaquina fills the machine map from /proc, uname and the clock.
 */
#include "bench/informe.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

namespace banco {

namespace {

// Non-finite figures become null so Json can embed the result as a number. Whole values under 1e15
// print with no decimals (42 gives "42"), others of 100 or more with one (123.456 gives "123.5"),
// the rest with three significant digits (0.012345 gives "0.0123").
std::string Num(double v) {
  char b[64];
  if (!std::isfinite(v)) return "null";
  // Counts as counts; other figures with three significant digits, or one decimal.
  const char* formato = v == std::floor(v) && std::fabs(v) < 1e15 ? "%.0f" : std::fabs(v) >= 100 ? "%.1f" : "%.3g";
  snprintf(b, sizeof b, formato, v);
  return b;
}

std::string Escapa(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char b[8];
      snprintf(b, sizeof b, "\\u%04x", c);
      o += b;
    } else {
      o += c;
    }
  }
  return o;
}

const Fila* Referencia(const Escenario& e, const std::string& ref) {
  for (const auto& f : e.filas)
    if (f.relevo == ref && f.medido && f.valor != 0) return &f;
  return nullptr;
}

std::string Cpu() {
  std::ifstream f("/proc/cpuinfo");
  std::string l;
  while (std::getline(f, l))
    if (l.rfind("model name", 0) == 0) return l.substr(l.find(':') + 2);
  return "unknown";
}

std::string Memoria() {
  std::ifstream f("/proc/meminfo");
  std::string nombre;
  long kib = 0;
  // Reads the first entry as a name and a KiB count, then truncates to MiB: 16384000 gives 16000
  // MiB.
  f >> nombre >> kib;
  return std::to_string(kib / 1024) + " MiB";
}

std::string Opcional(const std::optional<double>& v) { return v ? Num(*v) : "-"; }

// "key": value pairs of a string map, as the members of a JSON object.
std::string MiembrosJson(const std::map<std::string, std::string>& m, const char* sangria) {
  std::string o;
  bool primero = true;
  for (const auto& [k, v] : m) {
    o += std::string(primero ? "" : ",") + "\n" + sangria + "\"" + Escapa(k) + "\": \"" + Escapa(v) + "\"";
    primero = false;
  }
  return o;
}

}  // namespace

std::optional<double> Fila::Extra(const std::string& clave) const {
  // The first pair with the key wins; an absent key gives nullopt, not 0.
  for (const auto& [k, v] : extras)
    if (k == clave) return v;
  return std::nullopt;
}

// Searches every scenario with this id, not just the first, skipping unmeasured rows.
const Fila* Informe::Busca(const std::string& id, const std::string& relevo) const {
  for (const auto& e : escenarios)
    if (e.id == id)
      for (const auto& f : e.filas)
        if (f.relevo == relevo && f.medido) return &f;
  return nullptr;
}

const char* TextoVeredicto(Veredicto v) {
  switch (v) {
    case Veredicto::Cumplido: return "met";
    case Veredicto::NoCumplido: return "not met";
    case Veredicto::SinCifra: return "no figure";
  }
  // Reached only for a value outside the three enumerators.
  return "?";
}

std::map<std::string, std::string> DescribeMaquina() {
  std::map<std::string, std::string> m;
  m["cpu"] = Cpu();
  m["cores"] = std::to_string(sysconf(_SC_NPROCESSORS_ONLN));
  m["memory"] = Memoria();
  utsname u{};
  if (uname(&u) == 0) m["kernel"] = std::string(u.sysname) + " " + u.release;
#if defined(__clang__)
  m["compiler"] = "clang " __clang_version__;
#elif defined(__GNUC__)
  m["compiler"] = "g++ " __VERSION__;
#endif
  char fecha[32];
  const time_t t = time(nullptr);
  tm g{};
  gmtime_r(&t, &g);
  // UTC in ISO 8601 form, taken from gmtime_r rather than local time.
  strftime(fecha, sizeof fecha, "%Y-%m-%dT%H:%M:%SZ", &g);
  m["date"] = fecha;
  return m;
}

std::string Tabla(const Escenario& e, const std::string& referencia) {
  std::ostringstream o;
  o << "\n== " << e.titulo << " ==\n";
  const Fila* ref = Referencia(e, referencia);
  std::vector<std::string> extras;
  // The extra columns are the union of every row's keys in order of first appearance; a row
  // lacking one prints - there.
  for (const auto& f : e.filas)
    for (const auto& [k, v] : f.extras)
      if (std::find(extras.begin(), extras.end(), k) == extras.end()) extras.push_back(k);
  char b[256];
  snprintf(b, sizeof b, "%-14s %14s %10s", "relay", e.unidad.c_str(), ("/" + referencia).c_str());
  o << b;
  for (const auto& x : extras) {
    snprintf(b, sizeof b, " %12s", x.c_str());
    o << b;
  }
  o << "\n";
  for (const auto& f : e.filas) {
    // An unmeasured row prints dashes for value and ratio, then its note, and no extra columns.
    if (!f.medido) {
      snprintf(b, sizeof b, "%-14s %14s %10s  %s\n", f.relevo.c_str(), "-", "-", f.nota.c_str());
      o << b;
      continue;
    }
    const std::string ratio = ref != nullptr ? Num(f.valor / ref->valor) : "-";
    snprintf(b, sizeof b, "%-14s %14s %10s", f.relevo.c_str(), Num(f.valor).c_str(), ratio.c_str());
    o << b;
    for (const auto& x : extras) {
      std::string v = "-";
      for (const auto& [k, val] : f.extras)
        if (k == x) v = Num(val);
      snprintf(b, sizeof b, " %12s", v.c_str());
      o << b;
    }
    if (!f.nota.empty()) o << "  " << f.nota;
    o << "\n";
  }
  o << (e.mayorEsMejor ? "(higher is better)\n" : "(lower is better)\n");
  return o.str();
}

std::string TablaObjetivos(const Informe& inf) {
  std::ostringstream o;
  o << "\n== Targets of the gateway (mvlproxy), each against the relay named, same run ==\n";
  char b[512];
  snprintf(b, sizeof b, "%-62s %10s  %-22s %7s  %-12s %-9s  %s\n", "target", "mvlproxy", "against", "ratio", "needed",
           "result", "note");
  o << b;
  for (const auto& t : inf.objetivos) {
    const std::string contra = t.contra + " " + Opcional(t.valorContra);
    snprintf(b, sizeof b, "%-62s %10s  %-22s %7s  %-12s %-9s  %s\n", (t.texto + " (" + t.unidad + ")").c_str(),
             Opcional(t.valor).c_str(), contra.c_str(), Opcional(t.ratio).c_str(), t.exigencia.c_str(),
             TextoVeredicto(t.veredicto), t.nota.c_str());
    o << b;
  }
  int cumplidos = 0;
  // Only Cumplido counts; "not met" and "no figure" both count against the total.
  for (const auto& t : inf.objetivos) cumplidos += t.veredicto == Veredicto::Cumplido ? 1 : 0;
  o << cumplidos << " of " << inf.objetivos.size() << " targets met\n";
  return o.str();
}

std::string Json(const Informe& inf, const std::string& referencia) {
  std::ostringstream o;
  o << "{\n  \"mode\": \"" << Escapa(inf.modo) << "\",\n  \"reference\": \"" << Escapa(referencia)
    << "\",\n  \"machine\": {" << MiembrosJson(inf.maquina, "    ") << "\n  },\n  \"settings\": {"
    << MiembrosJson(inf.ajustes, "    ") << "\n  },\n  \"targets\": [";
  for (std::size_t i = 0; i < inf.objetivos.size(); ++i) {
    const Objetivo& t = inf.objetivos[i];
    // An absent optional is written as the JSON literal null, not the - of the text table.
    o << (i == 0 ? "" : ",") << "\n    {\"id\": \"" << Escapa(t.id) << "\", \"target\": \"" << Escapa(t.texto)
      << "\", \"unit\": \"" << Escapa(t.unidad) << "\", \"mvlproxy\": " << (t.valor ? Num(*t.valor) : "null")
      << ", \"against\": \"" << Escapa(t.contra) << "\", \"against_value\": "
      << (t.valorContra ? Num(*t.valorContra) : "null") << ", \"ratio\": " << (t.ratio ? Num(*t.ratio) : "null")
      << ", \"needed\": \"" << Escapa(t.exigencia) << "\", \"result\": \"" << TextoVeredicto(t.veredicto) << "\"";
    if (!t.nota.empty()) o << ", \"note\": \"" << Escapa(t.nota) << "\"";
    o << "}";
  }
  o << "\n  ],\n  \"scenarios\": [";
  for (std::size_t i = 0; i < inf.escenarios.size(); ++i) {
    const Escenario& e = inf.escenarios[i];
    const Fila* ref = Referencia(e, referencia);
    o << (i == 0 ? "" : ",") << "\n    {\"id\": \"" << Escapa(e.id) << "\", \"title\": \"" << Escapa(e.titulo)
      << "\", \"unit\": \"" << Escapa(e.unidad) << "\", \"higher_is_better\": " << (e.mayorEsMejor ? "true" : "false")
      << ", \"results\": [";
    for (std::size_t j = 0; j < e.filas.size(); ++j) {
      const Fila& f = e.filas[j];
      o << (j == 0 ? "" : ",") << "\n      {\"relay\": \"" << Escapa(f.relevo) << "\", \"measured\": "
        << (f.medido ? "true" : "false");
      // Unmeasured rows carry only relay, measured and any note: no value, ratio or extras.
      if (f.medido) {
        o << ", \"value\": " << Num(f.valor)
          << ", \"ratio_to_reference\": " << (ref != nullptr ? Num(f.valor / ref->valor) : "null");
        for (const auto& [k, v] : f.extras) o << ", \"" << Escapa(k) << "\": " << Num(v);
      }
      if (!f.nota.empty()) o << ", \"note\": \"" << Escapa(f.nota) << "\"";
      o << "}";
    }
    o << "\n    ]}";
  }
  o << "\n  ]\n}\n";
  return o.str();
}

}  // namespace banco
