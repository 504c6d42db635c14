// A test whose working directory is a fresh temporary folder: the journal and the
// configuration files are read and written by relative name, as the programs do.
// The previous directory comes back, and the temporary folder goes, afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/diario.h"
#include "tests/support/ficheros.h"

namespace prueba {

// Puts the working directory back as it was when this was made.  For fixtures whose
// code under test moves it.
class ConservaDirectorio {
 public:
  ConservaDirectorio() : anterior_(std::filesystem::current_path()) {}
  ~ConservaDirectorio() {
    std::error_code ec;
    std::filesystem::current_path(anterior_, ec);
  }
  ConservaDirectorio(const ConservaDirectorio&) = delete;
  ConservaDirectorio& operator=(const ConservaDirectorio&) = delete;

 private:
  std::filesystem::path anterior_;
};

class EnDirTemporal : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::current_path(dir_.ruta()); }

  const DirTemporal& dir() const { return dir_; }
  static std::string Lee(const std::string& fichero) { return LeeFichero(fichero); }
  static void Escribe(const std::string& fichero, const std::string& contenido) {
    EscribeFichero(fichero, contenido);
  }
  static bool Existe(const std::string& fichero) { return std::filesystem::exists(fichero); }

 private:
  DirTemporal dir_;
  ConservaDirectorio conserva_;  // goes first: the folder is left before it is removed
};

// The same, for code that journals: each test starts with an empty journal of its own.
class ConDiarioPropio : public EnDirTemporal {
 protected:
  static std::vector<LineaDiario> Diario() { return LeeDiario(); }
  static std::vector<std::string> Textos() { return TextosDiario(); }
};

}  // namespace prueba
