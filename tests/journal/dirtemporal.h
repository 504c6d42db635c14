// A fresh temporary directory as the working directory of one test; the previous
// working directory is restored and the directory removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

class DirTemporalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    anterior_ = std::filesystem::current_path();
    char plantilla[] = "/tmp/mvljournalXXXXXX";
    ASSERT_NE(mkdtemp(plantilla), nullptr);
    dir_ = plantilla;
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(anterior_);
    std::filesystem::remove_all(dir_);
  }

  static std::string Lee(const std::string& fichero) {
    std::ifstream f(fichero, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static void Escribe(const std::string& fichero, const std::string& contenido) {
    std::ofstream f(fichero, std::ios::binary | std::ios::trunc);
    f << contenido;
  }
  static bool Existe(const std::string& fichero) { return std::filesystem::exists(fichero); }

  std::filesystem::path anterior_;
  std::filesystem::path dir_;
};
