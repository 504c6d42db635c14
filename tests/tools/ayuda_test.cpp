// Every program's --help and --version, and its usage errors, as processes: what an
// operator (and the manual pages) sees.  A usage error says what is wrong on standard
// error, points to --help and starts nothing: the program runs from a folder of its
// own here, so that a file it wrote beside itself (a service's activity file, the log
// server's level log) would show.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/version/version.h"
#include "tests/support/dir_trabajo.h"
#include "tests/support/ficheros.h"
#include "tests/support/proceso.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Programa {
  const char* nombre;
  int estadoUso;  // exit status of a usage error
};

// mvlconsulta's 2 means "request not served" to scripts, so its usage error is 64.
// Windows has its own service manager's tool (sc.exe) for mvlsc, and the tools that
// measure the gateway are Linux's.
const Programa kProgramas[] = {
    {"mvlproxy", 2}, {"mvlproxyserv", 2}, {"bitasrv", 2},    {"mvlproxylogserv", 2}, {"mvlconsulta", 64},
    {"mvlcall", 2},  {"mvlhost", 2},
#ifndef _WIN32
    {"mvlsc", 2},    {"mvlbench", 2},     {"mvlsplice", 2},
#endif
};

class Ayuda : public ::testing::Test {
 protected:
  prueba::Resultado Ejecuta(const std::string& programa, const std::vector<std::string>& args) {
    const std::filesystem::path copia = bin_ / programa;
    if (!std::filesystem::exists(copia)) std::filesystem::copy_file(prueba::Programa(programa), copia);
#ifdef _WIN32
    // The log server's library goes with it, as the package puts them side by side.
    const std::filesystem::path dll = bin_ / "libmensa.dll";
    if (!std::filesystem::exists(dll)) std::filesystem::copy_file(std::string(MVL_BIN_DIR) + "/libmensa.dll", dll);
#endif
    prueba::Proceso::Opciones op;
    op.dir = dir_.ruta();
    op.etiqueta = programa + std::to_string(++ejecuciones_);
    // Not a service launched by a manager, whatever the environment of the tests.
    op.quitar = {"MVL_SCM_SERVICE"};
    return prueba::Ejecuta(copia.string(), args, op, std::chrono::seconds(20));
  }

  // What is in the programs' folder besides the programs.
  std::vector<std::string> Escritos() const {
    std::vector<std::string> r;
    for (const auto& e : std::filesystem::directory_iterator(bin_.ruta())) {
      bool programa = false;
      for (const Programa& p : kProgramas) programa = programa || e.path().filename() == p.nombre;
      programa = programa || e.path().extension() == ".dll";
      if (!programa) r.push_back(e.path().filename().string());
    }
    return r;
  }

  prueba::DirTemporal bin_;  // the programs, each run from here
  prueba::DirTemporal dir_;  // their working folder, with what they printed
  int ejecuciones_ = 0;
};

TEST_F(Ayuda, EveryProgramAnswersHelpAndVersionAndDoesNothingElse) {
  for (const Programa& p : kProgramas) {
    for (const char* ayuda : {"--help", "-h"}) {
      prueba::Resultado s = Ejecuta(p.nombre, {ayuda});
      EXPECT_EQ(s.estado, 0) << p.nombre << " " << ayuda << s.errores;
      EXPECT_THAT(s.salida, StartsWith(std::string("Usage: ") + p.nombre)) << p.nombre;
      EXPECT_THAT(s.salida, HasSubstr("--version")) << p.nombre;
      EXPECT_EQ(s.errores, "") << p.nombre;
    }
    prueba::Resultado s = Ejecuta(p.nombre, {"--version"});
    EXPECT_EQ(s.estado, 0) << p.nombre << s.errores;
    EXPECT_EQ(prueba::ComoTexto(s.salida), std::string(p.nombre) + " (Morvale/PX) " + mvl::version::kTexto + "\n");
  }
  EXPECT_THAT(Escritos(), ::testing::IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "log.txt"));
}

TEST_F(Ayuda, EveryProgramRefusesAnUnknownOptionOrWordOnStandardError) {
  struct Caso {
    std::vector<std::string> args;
    const char* dice;  // what the message says is wrong
  };
  const Caso casos[] = {
      {{"--no-such-option"}, "unknown option --no-such-option"},
      {{"-Z"}, "unknown option -Z"},
      // A tool whose words mean something finds this one wrong in its own words.
      {{"no-such-word", "and", "more", "words", "than", "any", "program", "takes"}, ""},
  };
  for (const Programa& p : kProgramas) {
    for (const Caso& c : casos) {
      const prueba::Resultado s = Ejecuta(p.nombre, c.args);
      EXPECT_EQ(s.estado, p.estadoUso) << p.nombre << " " << c.args[0] << ": " << s.errores;
      EXPECT_THAT(s.errores, StartsWith(std::string(p.nombre) + ": ")) << c.args[0];
      EXPECT_THAT(s.errores, HasSubstr(c.dice)) << p.nombre;
      EXPECT_THAT(s.errores, HasSubstr(std::string(p.nombre) + " --help")) << p.nombre << " " << c.args[0];
      EXPECT_EQ(s.salida, "") << p.nombre << " " << c.args[0];
    }
  }
  // Nothing started: no activity file, no level log, no journal.
  EXPECT_THAT(Escritos(), ::testing::IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "log.txt"));
}

}  // namespace
