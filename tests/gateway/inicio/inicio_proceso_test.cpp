// The start-up and the signal paths as processes: the console program mvlproxy and a
// test program that stops after the start-up, each in a temporary working directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/gateway/inicio/proceso.h"
#include "tests/gateway/inicio/sitio.h"

namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Generous bounds for a loaded machine; a test only waits this long when it fails.
constexpr auto kPlazo = 30s;

const std::string kMvlproxy = std::string(MVL_BIN_DIR) + "/mvlproxy";
const std::string kSonda = SONDA_INICIO;

// A port that was free a moment ago: the system chose it.
int PuertoLibre() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t largo = sizeof a;
  int puerto = -1;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &largo) == 0) {
    puerto = ntohs(a.sin_port);
  }
  close(s);
  return puerto;
}

std::string TextoSenal(int sig) { return "Recibida señal (sig=" + std::to_string(sig) + "). Se detiene Morvale/PX"; }

class ProcesoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = sitio::CreaDirTemporal();
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::optional<ProcesoHijo> Lanza(const std::string& programa, const std::vector<std::string>& args,
                                   std::optional<std::string> dbgl) {
    return ProcesoHijo::Lanza(programa, args, dir_, {{"MVL_DBGL", dbgl}});
  }
  std::string Errores() const { return sitio::Lee(dir_ / "stderr.txt"); }
  std::vector<std::string> Diario() const { return sitio::TextosDiario(dir_ / "log.txt"); }

  std::filesystem::path dir_;
};

// --- the signal paths after the start-up --------------------------------------------

class SenalParadaTest : public ProcesoTest, public ::testing::WithParamInterface<int> {};

TEST_P(SenalParadaTest, JournalsEndsAndExitsWithTheNumber) {
  int sig = GetParam();
  sitio::Escribe(dir_ / "mvlproxy.cfg", sitio::ConfiguracionMinima(7777));
  auto hijo = Lanza(kSonda, {kSonda, "espera"}, std::nullopt);
  ASSERT_TRUE(hijo);
  ASSERT_TRUE(EsperaTexto(dir_ / "stdout.txt", "listo", kPlazo)) << Errores();
  ASSERT_TRUE(hijo->Senal(sig));
  EXPECT_EQ(hijo->Espera(kPlazo), sig) << "ended by signal " << hijo->senalFinal().value_or(0);
  EXPECT_THAT(Diario(), Contains(TextoSenal(sig)));
  EXPECT_THAT(Errores(), HasSubstr("[xEndProxy]\n"));
}

INSTANTIATE_TEST_SUITE_P(Senales, SenalParadaTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

struct CasoFallo {
  const char* orden;
  int sig;
};

class SenalFalloTest : public ProcesoTest, public ::testing::WithParamInterface<CasoFallo> {};

TEST_P(SenalFalloTest, ExitsWithTheNumberAfterTellingStderr) {
  const CasoFallo& caso = GetParam();
  sitio::Escribe(dir_ / "mvlproxy.cfg", sitio::ConfiguracionMinima(7777));
  auto hijo = Lanza(kSonda, {kSonda, caso.orden}, "1");
  ASSERT_TRUE(hijo);
  EXPECT_EQ(hijo->Espera(kPlazo), caso.sig) << "ended by signal " << hijo->senalFinal().value_or(0);
  EXPECT_THAT(Errores(), HasSubstr(TextoSenal(caso.sig) + "\n"));
}

INSTANTIATE_TEST_SUITE_P(Senales, SenalFalloTest,
                         ::testing::Values(CasoFallo{"segv", SIGSEGV}, CasoFallo{"fpe", SIGFPE},
                                           CasoFallo{"ill", SIGILL}, CasoFallo{"abrt", SIGABRT}),
                         [](const auto& info) { return std::string(info.param.orden); });

// --- the console program --------------------------------------------------------------

TEST_F(ProcesoTest, ConsoleWithoutConfigurationPrintsBannerJournalsAndFails) {
  // The program's name as it was called is what the banner shows.
  auto hijo = Lanza(kMvlproxy, {"./mvlproxy-de-prueba", "ignored", "arguments"}, std::nullopt);
  ASSERT_TRUE(hijo);
  EXPECT_EQ(hijo->Espera(kPlazo), 255);
  std::string errores = Errores();
  EXPECT_THAT(errores, StartsWith("./mvlproxy-de-prueba V52 R1 - Sep 14 2026\n"));
  // No path for the level log: it says so as "(null)".
  EXPECT_THAT(errores, HasSubstr("[(null)]:nivel log_info\n"));
  auto diario = Diario();
  EXPECT_THAT(diario, Contains("Morvale/PX V52.1.3"));
  EXPECT_THAT(diario, Contains("Error de lectura en configuracion Morvale/PX"));
}

TEST_F(ProcesoTest, ConsoleLogsTheWholeConfigurationAndStopsOnSigterm) {
  int puerto = PuertoLibre();
  ASSERT_GT(puerto, 0);
  std::string p = std::to_string(puerto);
  sitio::Escribe(dir_ / "mvlproxy.cfg", "[127.0.0.1:" + p +
                                            "]\n"
                                            "entidad = 100000000:199999999, A12345678\n"
                                            "ip morvale = 127.0.0.1:7001, 127.0.0.1:7002\n"
                                            "[]\n"
                                            "[127.0.0.1:" +
                                            p +
                                            "]\n"
                                            "tipo = local\n"
                                            "ip morvale = 127.0.0.1\n");
  auto hijo = Lanza(kMvlproxy, {kMvlproxy}, "2");
  ASSERT_TRUE(hijo);
  std::string escucha = "LISTEN [127.0.0.1:" + p + "]";
  ASSERT_TRUE(EsperaTexto(dir_ / "log.txt", escucha, kPlazo)) << Errores();
  ASSERT_TRUE(hijo->Senal(SIGTERM));
  EXPECT_EQ(hijo->Espera(kPlazo), SIGTERM) << "ended by signal " << hijo->senalFinal().value_or(0);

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
  auto diario = Diario();
  EXPECT_THAT(diario, Contains("Morvale/PX V52.1.3"));
  EXPECT_THAT(diario, Contains(TextoSenal(SIGTERM)));
}

}  // namespace
