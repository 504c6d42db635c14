// The start-up and the signal paths as processes: the console program mvlproxy and a
// test program that stops after the start-up, each in a temporary working directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/diario.h"
#include "tests/support/pasarela.h"
#include "tests/support/proceso.h"
#include "tests/support/red.h"

namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Generous bounds for a loaded machine; a test only waits this long when it fails.
constexpr auto kPlazo = 30s;

// The console program's path, and the test program built to stop right after the start-up, whose
// path the build passes in SONDA_INICIO.
const std::string kMvlproxy = prueba::Programa("mvlproxy");
const std::string kSonda = SONDA_INICIO;

// The same text is looked for in the journal after a stop, and on stderr, followed by a newline,
// after a fault signal.
std::string TextoSenal(int sig) { return "Recibida señal (sig=" + std::to_string(sig) + "). Se detiene Morvale/PX"; }

// Each test gets its own temporary folder, dir_. The child runs in it and leaves log.txt,
// mvlproxy.cfg and its programa.out and programa.err there, so tests never see each other's files.
class ProcesoTest : public ::testing::Test {
 protected:
  // Starts `programa` in the test's folder with `args` after its name, which is
  // `nombre` when given; MVL_DBGL is `dbgl`, or unset.
  std::unique_ptr<prueba::Proceso> Lanza(const std::string& programa, const std::vector<std::string>& args,
                                         std::optional<std::string> dbgl, const std::string& nombre = "") {
    prueba::Proceso::Opciones op;
    op.dir = dir_.ruta();
    op.nombre = nombre;
    // With no level given, MVL_DBGL is removed from the child's environment, so a value set where
    // the tests run cannot change what the child writes.
    if (dbgl) {
      op.entorno["MVL_DBGL"] = *dbgl;
    } else {
      op.quitar.push_back("MVL_DBGL");
    }
    op.etiqueta = kEtiqueta;
    return std::make_unique<prueba::Proceso>(programa, args, op);
  }
  std::string Errores() const { return dir_.Lee(std::string(kEtiqueta) + ".err"); }
  std::vector<std::string> Diario() const { return prueba::TextosDiario(dir_ / "log.txt"); }
  // One section that listens on `puerto`, with two hosts and one entity range; the signal tests
  // only need the start-up to read it, not to reach anyone.
  void Configura(int puerto) const {
    dir_.Escribe("mvlproxy.cfg",
                 e2e::Seccion(puerto, {"127.0.0.1:7001", "127.0.0.1:7002"}, "entidad = 100000000:199999999\n"));
  }

  static constexpr const char* kEtiqueta = "programa";  // its output files: programa.out, programa.err
  prueba::DirTemporal dir_;
};

// --- the signal paths after the start-up --------------------------------------------

class SenalParadaTest : public ProcesoTest, public ::testing::WithParamInterface<int> {};

// "listo" in the child's output shows the start-up is done before the signal is sent. The child
// must exit with the signal's number as its status; SenalFinal shows only if it died by a signal
// instead.
TEST_P(SenalParadaTest, JournalsEndsAndExitsWithTheNumber) {
  int sig = GetParam();
  Configura(7777);
  auto hijo = Lanza(kSonda, {"espera"}, std::nullopt);
  ASSERT_TRUE(prueba::EsperaTexto(hijo->RutaSalida(), "listo", kPlazo)) << Errores();
  ASSERT_TRUE(hijo->Senal(sig));
  EXPECT_EQ(hijo->Espera(kPlazo), sig) << "ended by signal " << hijo->SenalFinal().value_or(0);
  EXPECT_THAT(Diario(), Contains(TextoSenal(sig)));
  EXPECT_THAT(Errores(), HasSubstr("[xEndProxy]\n"));
}

// The glibc short names, TERM and INT, become the instance names.
INSTANTIATE_TEST_SUITE_P(Senales, SenalParadaTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// `orden` is the argument that makes the test program raise the fault; `sig` is both the expected
// exit status and the number in the stderr text.
struct CasoFallo {
  const char* orden;
  int sig;
};

class SenalFalloTest : public ProcesoTest, public ::testing::WithParamInterface<CasoFallo> {};

// The program is expected to write the fault's text to stderr and then exit with the signal's
// number rather than die by the signal.
TEST_P(SenalFalloTest, ExitsWithTheNumberAfterTellingStderr) {
  const CasoFallo& caso = GetParam();
  Configura(7777);
  auto hijo = Lanza(kSonda, {caso.orden}, "1");
  EXPECT_EQ(hijo->Espera(kPlazo), caso.sig) << "ended by signal " << hijo->SenalFinal().value_or(0);
  EXPECT_THAT(Errores(), HasSubstr(TextoSenal(caso.sig) + "\n"));
}

INSTANTIATE_TEST_SUITE_P(Senales, SenalFalloTest,
                         ::testing::Values(CasoFallo{"segv", SIGSEGV}, CasoFallo{"fpe", SIGFPE},
                                           CasoFallo{"ill", SIGILL}, CasoFallo{"abrt", SIGABRT}),
                         [](const auto& info) { return std::string(info.param.orden); });

// --- the console program --------------------------------------------------------------

TEST_F(ProcesoTest, ConsoleWithoutConfigurationPrintsBannerJournalsAndFails) {
  // The program's name as it was called is what the banner shows.
  auto hijo = Lanza(kMvlproxy, {}, std::nullopt, "./mvlproxy-de-prueba");
  // There is no mvlproxy.cfg in the folder, so the start-up fails with the status
  // prueba::kSalidaMenosUno.
  EXPECT_EQ(hijo->Espera(kPlazo), prueba::kSalidaMenosUno);
  std::string errores = Errores();
  EXPECT_THAT(errores, StartsWith("./mvlproxy-de-prueba V52 R1 - Sep 14 2026\n"));
  // No path for the level log: it says so as "(null)".
  EXPECT_THAT(errores, HasSubstr("[(null)]:nivel log_info\n"));
  auto diario = Diario();
  EXPECT_THAT(diario, Contains("Morvale/PX V52.1.3"));
  EXPECT_THAT(diario, Contains("Error de lectura en configuracion Morvale/PX"));
}

TEST_F(ProcesoTest, ConsoleLogsTheWholeConfigurationAndStopsOnSigterm) {
  int puerto = prueba::PuertoLibre();
  ASSERT_GT(puerto, 0);
  std::string p = std::to_string(puerto);
  dir_.Escribe("mvlproxy.cfg", "[127.0.0.1:" + p +
                                   "]\n"
                                   "entidad = 100000000:199999999, A12345678\n"
                                   "ip morvale = 127.0.0.1:7001, 127.0.0.1:7002\n"
                                   "[]\n"
                                   "[127.0.0.1:" +
                                   p +
                                   "]\n"
                                   "tipo = local\n"
                                   "ip morvale = 127.0.0.1\n");
  auto hijo = Lanza(kMvlproxy, {}, "2");
  std::string escucha = "LISTEN [127.0.0.1:" + p + "]";
  // Signalling only after the LISTEN line makes the stop come after the whole configuration was
  // read and written to stderr.
  ASSERT_TRUE(prueba::EsperaTexto(dir_ / "log.txt", escucha, kPlazo)) << Errores();
  ASSERT_TRUE(hijo->Senal(SIGTERM));
  EXPECT_EQ(hijo->Espera(kPlazo), SIGTERM) << "ended by signal " << hijo->SenalFinal().value_or(0);

  std::string errores = Errores();
  for (const std::string& linea : {
           "[CFG][ln 1][listen 0][127.0.0.1:" + p + "]\n",
           std::string("[CFG][ruta 0][filtro 0][100000000..199999999]\n"),
           std::string("[CFG][ruta 0][filtro 1][A12345678..A12345678]\n"),
           std::string("[CFG][ruta 0][HOST 0]127.0.0.1:7001\n"),
           std::string("[CFG][ruta 0][HOST 1]127.0.0.1:7002\n"),
           "[CFG][ln 5][listen 0][127.0.0.1:" + p + "]\n",
           std::string("[CFG][ruta 1][HOST 0]127.0.0.1:7777\n"),
           std::string("[xEndProxy]\n"),
       }) {
    EXPECT_THAT(errores, HasSubstr(linea));
  }
  // Level 2 is set: the level log does not announce the default.
  EXPECT_THAT(errores, Not(HasSubstr("nivel log_info")));
  // The version line and the signal line are both expected in the journal.
  auto diario = Diario();
  EXPECT_THAT(diario, Contains("Morvale/PX V52.1.3"));
  EXPECT_THAT(diario, Contains(TextoSenal(SIGTERM)));
}

}  // namespace
