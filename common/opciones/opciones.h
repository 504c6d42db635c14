// The command line as every program of the product takes it.
//
// Options are GNU long options read with getopt_long; `--help` and `--version`
// answer on standard output and end with status 0; a usage error names the program,
// says what is wrong and points to `--help`.  getopt's own messages are turned off
// so that each program words its errors (and a test running a tool in-process gets
// them on its own streams).
//
// Header-only, below every program: the services and the log server read their
// command lines with it as the tools do.
#pragma once

#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/version/version.h"

namespace mvl::opciones {

// "mvlsc (Morvale/PX) 52.1.3": the line `--version` prints; help2man reads the
// program's name and version from it.
inline std::string TextoVersion(const char* programa) {
  return std::string(programa) + " (Morvale/PX) " + mvl::version::kTexto;
}

// A whole decimal number between `minimo` and `maximo` (no sign, no blanks).
inline bool LeeEntero(const char* texto, long minimo, long maximo, long& valor) {
  if (texto == nullptr || *texto == '\0' || strlen(texto) > 18) return false;
  long n = 0;
  for (const char* p = texto; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    n = n * 10 + (*p - '0');
  }
  if (n < minimo || n > maximo) return false;
  valor = n;
  return true;
}

// Called for each option found with its code (the `val` of its entry) and its value
// (null for an option without one); answers "" or what is wrong with the value.
using TomaOpcion = std::function<std::string(int codigo, const char* valor)>;

namespace detalle {

// The first (documented) name of the entry with that code.
inline std::string NombreDe(const option* largas, int codigo) {
  for (const option* o = largas; o->name != nullptr; ++o)
    if (o->val == codigo) return std::string("--") + o->name;
  return codigo > 0 && codigo < 128 ? std::string("-") + static_cast<char>(codigo) : std::string("?");
}

inline bool SinValor(const option* largas, int codigo) {
  for (const option* o = largas; o->name != nullptr; ++o)
    if (o->val == codigo) return o->has_arg == no_argument;
  return false;
}

}  // namespace detalle

// Reads the options of argv[1..] with getopt_long: `cortas` as getopt takes them (a
// leading '+' stops at the first word that is not an option, for programs whose
// first word is a command), `largas` ended by a null entry, the documented name of
// each option first among the entries that share its code (the others are aliases).
// Words that are not options go to `palabras` in order.  Answers "" or the first
// problem: an unknown option, a missing value, a value where none is taken, or what
// `toma` found wrong.
inline std::string Analiza(int argc, char** argv, const char* cortas, const option* largas, const TomaOpcion& toma,
                           std::vector<std::string>& palabras) {
  std::string formato = cortas;
  // ':' first (after a '+') makes a missing value its own answer.
  formato.insert(!formato.empty() && formato[0] == '+' ? 1 : 0, ":");
  opterr = 0;
  optind = 0;  // a fresh scan, also when a program (or a test) reads a second line
  int c;
  while ((c = getopt_long(argc, argv, formato.c_str(), largas, nullptr)) != -1) {
    if (c == ':' || c == '?') {
      const std::string palabra = argv[optind - 1];
      const bool larga = palabra.rfind("--", 0) == 0;
      // glibc answers '?' for a value given to an option that takes none, the BSD
      // getopt_long of MinGW-w64 ':'.
      if (larga && palabra.find('=') != std::string::npos && detalle::SinValor(largas, optopt))
        return detalle::NombreDe(largas, optopt) + " takes no value";
      if (c == ':') return detalle::NombreDe(largas, optopt) + " needs a value";
      if (!larga && optopt != 0) return std::string("unknown option -") + static_cast<char>(optopt);
      return "unknown option " + palabra.substr(0, palabra.find('='));
    }
    if (std::string error = toma(c, optarg); !error.empty()) return error;
  }
  for (int i = optind; i < argc; ++i) palabras.emplace_back(argv[i]);
  return "";
}

// The message of a usage error, on standard error; answers `estado`.
inline int ErrorUso(const char* programa, const std::string& motivo, int estado) {
  fprintf(stderr, "%s: %s\n(%s --help shows the usage)\n", programa, motivo.c_str(), programa);
  return estado;
}

// How a command line read by LeeLinea left the program.
enum class Lectura {
  kSigue,       // read: the program does its work
  kRespondida,  // --help or --version was answered: end with status 0
  kError,       // a usage error was printed: end with the program's usage status
};

// Analiza with the two options every program takes added to `largas`: -h/--help
// prints `ayuda` and --version the version line, both on standard output; a problem
// is printed as a usage error of `programa`.
inline Lectura LeeLinea(int argc, char** argv, const char* programa, const char* ayuda, const char* cortas,
                        const option* largas, const TomaOpcion& toma, std::vector<std::string>& palabras) {
  constexpr int kVersion = 0x10000;  // past every code a program gives its own options
  std::vector<option> todas;
  for (const option* o = largas; o->name != nullptr; ++o) todas.push_back(*o);
  todas.push_back({"help", no_argument, nullptr, 'h'});
  todas.push_back({"version", no_argument, nullptr, kVersion});
  todas.push_back({nullptr, 0, nullptr, 0});
  int respuesta = 0;
  const std::string error = Analiza(
      argc, argv, (std::string(cortas) + "h").c_str(), todas.data(),
      [&](int codigo, const char* valor) {
        if (codigo != 'h' && codigo != kVersion) return toma(codigo, valor);
        respuesta = codigo;
        return std::string();
      },
      palabras);
  if (!error.empty()) {
    ErrorUso(programa, error, 0);
    return Lectura::kError;
  }
  if (respuesta == 'h') fputs(ayuda, stdout);
  if (respuesta == kVersion) printf("%s\n", TextoVersion(programa).c_str());
  return respuesta != 0 ? Lectura::kRespondida : Lectura::kSigue;
}

}  // namespace mvl::opciones
