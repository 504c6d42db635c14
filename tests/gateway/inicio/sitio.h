// A throw-away working directory for one gateway test, with the helpers to write its
// files and read back the journal.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <stdlib.h>

#include "journal/notum.h"

namespace sitio {

inline std::filesystem::path CreaDirTemporal() {
  std::string plantilla = (std::filesystem::temp_directory_path() / "mvlinicioXXXXXX").string();
  if (mkdtemp(plantilla.data()) == nullptr) return {};
  return plantilla;
}

inline std::string Lee(const std::filesystem::path& fichero) {
  std::ifstream f(fichero, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void Escribe(const std::filesystem::path& fichero, const std::string& contenido) {
  std::ofstream f(fichero, std::ios::binary | std::ios::trunc);
  f << contenido;
}

// The event texts of a journal file, in order, without the date and key head.
inline std::vector<std::string> TextosDiario(const std::filesystem::path& diario) {
  std::vector<std::string> textos;
  std::istringstream ss(Lee(diario));
  for (std::string linea; std::getline(ss, linea);) {
    const std::optional<diario::Campos> c = diario::Parte(linea);
    textos.push_back(c ? std::string(c->texto) : std::string());
  }
  return textos;
}

// A configuration with one listener, one route with a filter, a main host and a backup.
inline std::string ConfiguracionMinima(int puerto) {
  return "[127.0.0.1:" + std::to_string(puerto) +
         "]\n"
         "entidad = 100000000:199999999\n"
         "ip morvale = 127.0.0.1:7001, 127.0.0.1:7002\n"
         "[]\n";
}

}  // namespace sitio
