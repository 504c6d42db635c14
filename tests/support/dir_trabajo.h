// A test whose working directory is a fresh temporary directory: the journal and the
// configuration files are read and written by relative name, as the programs do.
// The previous directory comes back, and the temporary one goes, afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/proceso.h"

namespace prueba {

class EnDirTemporal : public ::testing::Test {
 protected:
  void SetUp() override {
    anterior_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.ruta());
  }
  void TearDown() override { std::filesystem::current_path(anterior_); }

  static std::string Lee(const std::string& fichero) { return LeeFichero(fichero); }
  static void Escribe(const std::string& fichero, const std::string& contenido) {
    EscribeFichero(fichero, contenido);
  }
  static bool Existe(const std::string& fichero) { return std::filesystem::exists(fichero); }

 private:
  DirTemporal dir_;
  std::filesystem::path anterior_;
};

}  // namespace prueba
