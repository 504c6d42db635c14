// Calls the gateway ends on its own account: a stop (SIGTERM, SIGINT) while calls are
// in relay, and a relayed call in which no byte moved for the idle time.  Each host
// learns why from its release record, after every byte already read for it; each call
// has its journal lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/pasarela.h"

namespace e2e {
namespace {

const std::string kDatos = DatosUsuario("A1234567B", "B7123456X", "APPLI1");

// MVL_TIMESCALE of these tests, and the seconds that become one second with it.
constexpr int kEscala = 6;
constexpr int kUnSegundo = kEscala;

class E2eParadaTest : public ::testing::TestWithParam<int> {};

// Four calls in relay, one of them a host's request, and a caller still silent in its
// set-up phase when the stop comes.  One call ends by itself within the stop's grace;
// the others are ended after it, each host told with release 6 after the bytes that
// were on their way to it.
TEST_P(E2eParadaTest, AStopTellsEveryHostWhyAfterItsLastBytes) {
  const int senal = GetParam();
#ifdef _WIN32
  if (senal == SIGTERM) GTEST_SKIP() << "SIGTERM is a console's close on Windows, which takes a window to close";
#endif
  Pasarela gw;
  Oyente host;
  Oyente destino;
  Pasarela::Ajustes a;
  a.escala = kEscala;
  a.ipPermitidas = "127.0.0.7\n";
  a.entorno["MVL_STOP_SECS"] = std::to_string(2 * kUnSegundo);
  ASSERT_TRUE(gw.Arranca(Seccion(gw.puerto(), {Local(host.puerto())}), a));

  std::vector<Llamada> llamadas(3);
  for (Llamada& l : llamadas) ASSERT_TRUE(Llama(gw, host, &l, kDatos));
  // A host asks for an outside destination: the host is the accepted side.
  Llamada peticion;
  peticion.host = ConectaDesde("127.0.0.7", gw.puerto());
  ASSERT_TRUE(prueba::EnviaTodo(peticion.host.fd(), Peticion(kDatos, "127.0.0.1", destino.puerto())));
  peticion.socio = destino.Acepta();
  ASSERT_TRUE(peticion.socio.valido());
  ASSERT_EQ(prueba::RecibeN(peticion.socio.fd(), 20, kPlazo), kDatos);
  ASSERT_TRUE(gw.EsperaDiario("Con ", 4));
  // Admitted once its line is in the journal: the accept side goes on right after.
  Socket callado = gw.Conecta();
  ASSERT_TRUE(gw.EsperaDiario("Nueva conexion", 5));

  // Bytes on their way to the first host, which has not read them when the stop comes.
  const std::string ultimos = Rafaga(20000, 1);
  ASSERT_TRUE(prueba::EnviaTodo(llamadas[0].socio.fd(), ultimos));
  ASSERT_TRUE(gw.Senal(senal));
  // No new caller is taken once the stop began.
  EXPECT_TRUE(prueba::EsperaHasta([&] { return !gw.Conecta().valido(); }, kPlazo));
  // The second call ends by itself within the grace: its host hears release 5.
  llamadas[1].socio.cierra();
  EXPECT_EQ(prueba::RecibeHastaCierre(llamadas[1].host.fd(), kPlazo), Liberacion(5));

  EXPECT_EQ(prueba::RecibeHastaCierre(llamadas[0].host.fd(), kPlazo), ultimos + Liberacion(6));
  EXPECT_EQ(prueba::RecibeHastaCierre(llamadas[2].host.fd(), kPlazo), Liberacion(6));
  EXPECT_EQ(prueba::RecibeHastaCierre(peticion.host.fd(), kPlazo), Liberacion(6));
  // The outside sides are closed without a word; the silent caller's kind was not
  // known, so it is told as a host would be.
  for (const Socket* s : {&llamadas[0].socio, &llamadas[2].socio, &peticion.socio})
    EXPECT_EQ(prueba::RecibeHastaCierre(s->fd(), kPlazo), "");
  EXPECT_EQ(prueba::RecibeHastaCierre(callado.fd(), kPlazo), Liberacion(6));
  EXPECT_EQ(gw.Espera(), senal);

  const std::string diario = gw.Diario();
  EXPECT_EQ(prueba::Cuenta(diario, "Con "), 4);
  EXPECT_EQ(prueba::Cuenta(diario, "Des "), 4) << diario;
  EXPECT_EQ(prueba::Cuenta(diario, "Parada de Morvale/PX. Se envia liberacion al host"), 3);
  EXPECT_EQ(prueba::Cuenta(diario, "Liberacion(diag:6,"), 4);
  EXPECT_EQ(prueba::Cuenta(diario, "Liberacion(diag:5,"), 1);
  EXPECT_THAT(diario, ::testing::HasSubstr("por parada de Morvale/PX"));
  EXPECT_THAT(diario, ::testing::HasSubstr(" T:0 (Loc:"));
  // The signal's line first, the end routine's after every call's lines.
  const std::size_t senalDiario = diario.find("Recibida señal (sig=" + std::to_string(senal) + ")");
  ASSERT_NE(senalDiario, std::string::npos);
  EXPECT_LT(senalDiario, diario.find("Parada de Morvale/PX. Se envia"));
}

INSTANTIATE_TEST_SUITE_P(Senales, E2eParadaTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(info.param == SIGTERM ? "TERM" : "INT"); });

// A stop with no call waits for nothing.
TEST(E2eParadaSinLlamadasTest, AStopWithoutCallsEndsAtOnce) {
  Pasarela gw;
  Oyente host;
  Pasarela::Ajustes a;
  a.escala = 1;  // a grace of 5 s that the stop must not wait for
  ASSERT_TRUE(gw.Arranca(Seccion(gw.puerto(), {Local(host.puerto())}), a));
  {
    Llamada l;
    ASSERT_TRUE(Llama(gw, host, &l, kDatos));
  }
  ASSERT_TRUE(gw.EsperaDiario("Des "));
  const auto antes = std::chrono::steady_clock::now();
  ASSERT_TRUE(gw.Senal(kSenalParada));
  EXPECT_EQ(gw.Espera(), kSenalParada);
  EXPECT_LT(std::chrono::steady_clock::now() - antes, std::chrono::seconds(4));
}

// A relayed call in which neither side moved a byte for the idle time ends: its host
// is told with release 1, its partner closed.  Bytes in either direction keep it.
TEST(E2eInactividadTest, ACallSilentBothWaysForTheIdleTimeEnds) {
  Pasarela gw;
  Oyente host;
  Pasarela::Ajustes a;
  a.escala = kEscala;
  a.entorno["MVL_IDLE_SECS"] = std::to_string(2 * kUnSegundo);
  ASSERT_TRUE(gw.Arranca(Seccion(gw.puerto(), {Local(host.puerto())}), a));
  Llamada l;
  ASSERT_TRUE(Llama(gw, host, &l, kDatos));
  const auto inicio = std::chrono::steady_clock::now();
  // Twice the idle time, a byte a direction every half second, turn about: each
  // direction alone is silent longer than the idle time, the call never is.
  for (int i = 0; i < 8; ++i) {
    const bool haciaHost = i % 2 == 0;
    Socket& desde = haciaHost ? l.socio : l.host;
    Socket& hacia = haciaHost ? l.host : l.socio;
    ASSERT_TRUE(prueba::EnviaTodo(desde.fd(), "x"));
    ASSERT_EQ(prueba::RecibeN(hacia.fd(), 1, kPlazo), "x") << "the call ended at step " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_GE(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(4));
  // Then silence: the call ends.
  EXPECT_EQ(prueba::RecibeHastaCierre(l.host.fd(), kPlazo), Liberacion(1));
  EXPECT_EQ(prueba::RecibeHastaCierre(l.socio.fd(), kPlazo), "");
  ASSERT_TRUE(gw.EsperaDiario("Des "));
  const std::string diario = gw.Diario();
  EXPECT_THAT(diario, ::testing::HasSubstr("TimeOut por inactividad (2 s). Se envia liberacion al host"));
  EXPECT_EQ(prueba::Cuenta(diario, "Liberacion(diag:1,"), 1);
}

}  // namespace
}  // namespace e2e
