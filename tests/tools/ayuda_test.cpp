// Every program's --help and --version, and the usage error of each tool, as
// processes: what an operator (and help2man, for the manual pages) sees.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <chrono>
#include <string>
#include <vector>

#include "common/version/version.h"
#include "tests/support/proceso.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Programa {
  const char* nombre;
  int estadoUso;  // exit status of a usage error; 0 for a program that takes no options
};

// The gateway programs mvlproxy and mvlproxyserv answer these too; their own tests
// cover them.
const Programa kProgramas[] = {
    {"mvlsc", 2},   {"mvlconsulta", 64}, {"mvlcall", 2}, {"mvlhost", 2},
    {"mvlbench", 2}, {"mvlsplice", 2},   {"bitasrv", 0}, {"mvlproxylogserv", 0},
};

class Ayuda : public ::testing::Test {
 protected:
  prueba::Resultado Ejecuta(const std::string& programa, const std::vector<std::string>& args) {
    prueba::Proceso::Opciones op;
    op.dir = dir_.ruta();
    op.etiqueta = programa + std::to_string(++ejecuciones_);
    return prueba::Ejecuta(prueba::Programa(programa), args, op, std::chrono::seconds(20));
  }

  // Files of the working folder other than the processes' own output.
  std::vector<std::string> Restos() const {
    std::vector<std::string> r;
    for (const auto& e : std::filesystem::directory_iterator(dir_.ruta())) {
      const std::string n = e.path().filename().string();
      if (!n.ends_with(".out") && !n.ends_with(".err")) r.push_back(n);
    }
    return r;
  }

  prueba::DirTemporal dir_;
  int ejecuciones_ = 0;
};

TEST_F(Ayuda, EveryProgramAnswersHelpAndVersionAndDoesNothingElse) {
  for (const Programa& p : kProgramas) {
    prueba::Resultado s = Ejecuta(p.nombre, {"--help"});
    EXPECT_EQ(s.estado, 0) << p.nombre << s.errores;
    EXPECT_THAT(s.salida, StartsWith(std::string("Usage: ") + p.nombre)) << p.nombre;
    EXPECT_THAT(s.salida, HasSubstr("--version")) << p.nombre;
    EXPECT_EQ(s.errores, "") << p.nombre;

    s = Ejecuta(p.nombre, {"--version"});
    EXPECT_EQ(s.estado, 0) << p.nombre << s.errores;
    EXPECT_EQ(s.salida, std::string(p.nombre) + " (Morvale/PX) " + mvl::version::kTexto + "\n");
  }
  // Nothing was started: the log server would have written its level log here.
  EXPECT_THAT(Restos(), ::testing::IsEmpty());
}

TEST_F(Ayuda, AToolRefusesAnUnknownOptionAndPointsToHelp) {
  for (const Programa& p : kProgramas) {
    if (p.estadoUso == 0) continue;
    const prueba::Resultado s = Ejecuta(p.nombre, {"--no-such-option"});
    EXPECT_EQ(s.estado, p.estadoUso) << p.nombre << s.errores;
    EXPECT_THAT(s.errores, HasSubstr("unknown option --no-such-option")) << p.nombre;
    EXPECT_THAT(s.errores, HasSubstr(std::string(p.nombre) + " --help")) << p.nombre;
    EXPECT_EQ(s.salida, "") << p.nombre;
  }
}

}  // namespace
