// The log-server service's start parameters: which set the log server's level and
// which are reported and ignored.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "platform/entorno.h"
#include "service/actividad.h"
#include "logservice/servidorlog.h"
#include "tests/support/sitio.h"
#include "tests/support/dir_trabajo.h"

namespace {

using ::testing::ElementsAreArray;

class Opciones : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string programa = dir_ / "mvlproxylogserv";
    char* argv[] = {programa.data(), nullptr};
    PreparaServicio(1, argv, kDefinicionServidorLog);
  }
  void TearDown() override { plataforma::QuitaVariable("MVL_DBGL"); }

  prueba::DirTemporal dir_;
  prueba::ConservaDirectorio conserva_;  // the frame moves to the program's folder
};

TEST_F(Opciones, DashLSetsTheLevelOtherOptionsAreReportedWordsAreIgnored) {
  struct Caso {
    const char* nombre;
    std::vector<std::string> argumentos;  // the service name first
    std::vector<std::string> actividad;
    std::optional<std::string> nivel;     // MVL_DBGL afterwards; it was "7" before
  };
  const Caso casos[] = {
      {"level", {"mvlproxylogserv", "-l3"}, {"ENV(MVL_DBGL=3)."}, "3"},
      {"unknown option", {"mvlproxylogserv", "-x"}, {"OPT(x) invalida."}, "7"},
      // Nothing after -l: the variable leaves the environment.
      {"empty level", {"mvlproxylogserv", "-l"}, {"ENV(MVL_DBGL=)."}, std::nullopt},
      // In order, the last level wins; the text after -l is taken as it is.
      {"several",
       {"mvlproxylogserv", "nada", "-l2", "-", "-level", "--l4"},
       {"ENV(MVL_DBGL=2).", "OPT() invalida.", "ENV(MVL_DBGL=evel).", "OPT(-l4) invalida."},
       "evel"},
      // The first argument is looked at like the others.
      {"first", {"-l5"}, {"ENV(MVL_DBGL=5)."}, "5"},
      {"none", {"mvlproxylogserv"}, {}, "7"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    std::filesystem::remove(RutaActividad());
    plataforma::PonVariable("MVL_DBGL", "7");
    std::vector<std::string> args = c.argumentos;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    LeeOpcionesServicio(static_cast<int>(args.size()), argv.data());
    EXPECT_THAT(sitioservicio::Mensajes(prueba::LeeFichero(RutaActividad())), ElementsAreArray(c.actividad));
    const char* v = getenv("MVL_DBGL");
    EXPECT_EQ(v != nullptr ? std::optional<std::string>(v) : std::nullopt, c.nivel);
  }
}

TEST_F(Opciones, AMissingLogServerIsReportedWithItsError) {
  procesos::Proceso hijo = LanzaServidorLog("no-esta");
  EXPECT_FALSE(hijo.valido());
  EXPECT_THAT(sitioservicio::Mensajes(prueba::LeeFichero(RutaActividad())),
              ElementsAreArray({"[CreateProcess][no-esta]:last error=2.."}));
}

}  // namespace
