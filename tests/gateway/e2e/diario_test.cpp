// The journal as the operator meets it when it cannot be written: the gateway goes on
// serving calls and says so in its level log, once at the start, then a count a
// minute, then when it writes again.  A file size limit (RLIMIT_FSIZE, with SIGXFSZ
// ignored) stands for a full disk: the journal's writes fail with EFBIG as they
// would with ENOSPC, and the test can lift it again.
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <gtest/gtest.h>

#include <string>

#include "journal/formato.h"
#include "tests/support/pasarela.h"

namespace e2e {
namespace {

#ifndef _WIN32
// One whole call: the partner's record reaches the host, the partner closes and the
// host gets its release record.
::testing::AssertionResult Llamada(const Pasarela& gw, Oyente& host) {
  Socket socio = gw.Conecta();
  if (!socio.valido() || !prueba::EnviaTodo(socio.fd(), DatosUsuario("A1234567B", "B7123456X", "APPLI1")))
    return ::testing::AssertionFailure() << "cannot reach the gateway";
  Socket h = host.Acepta();
  if (!h.valido() || prueba::RecibeN(h.fd(), 112, kPlazo).size() != 112)
    return ::testing::AssertionFailure() << "the host got no call";
  socio.cierra();
  if (prueba::RecibeN(h.fd(), 12, kPlazo) != Liberacion(5)) return ::testing::AssertionFailure() << "no release";
  return ::testing::AssertionSuccess();
}

bool LimitaFicheros(pid_t pid, rlim_t bytes) {
  rlimit lim{};
  if (prlimit(pid, RLIMIT_FSIZE, nullptr, &lim) != 0) return false;
  lim.rlim_cur = bytes;
  return prlimit(pid, RLIMIT_FSIZE, &lim, nullptr) == 0;
}
#endif

TEST(E2eDiarioTest, AJournalThatCannotBeWrittenIsToldInTheLevelLogUntilItIsWrittenAgain) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no file size limit to put on a running process, which stands for a full disk "
                  "here; the journal's failures are the same code on both systems";
#else
  Pasarela gw;
  Oyente host;
  // A journal far larger than the level log will grow meanwhile: a limit at the
  // journal's size fails the journal's writes and leaves the level log's.
  std::string lineas;
  while (lineas.size() < 64 * 1024) {
    lineas += diario::Compone({"20260101", "000000", "", "", "", "una linea de antes"});
  }
  gw.dir().Escribe(diario::kDiario, lineas);
  Pasarela::Ajustes a;
  a.entorno["MVL_DBGL"] = "1";
  a.escala = 60;  // a minute lasts a second
  a.sinSigxfsz = true;
  ASSERT_TRUE(gw.Arranca(Seccion(gw.puerto(), {Local(host.puerto())}), a));
  ASSERT_TRUE(Llamada(gw, host));
  ASSERT_TRUE(gw.EsperaDiario(" Des "));
  const std::string antes = gw.Diario();
  ASSERT_TRUE(LimitaFicheros(gw.proceso().pid(), antes.size()));

  ASSERT_TRUE(Llamada(gw, host)) << "the gateway serves calls with its journal failing";
  const std::string primera = "[RegistraEvento] no se puede escribir el diario log.txt: File too large\n";
  ASSERT_TRUE(prueba::EsperaTexto(gw.proceso().RutaErrores(), primera, kPlazo)) << gw.Errores();
  // While the failures last, a count once a minute, not a line each.
  const std::string cuenta = " lineas del diario sin escribir en el ultimo minuto: File too large\n";
  ASSERT_TRUE(prueba::EsperaHasta(
      [&] { return Llamada(gw, host) && gw.Errores().find(cuenta) != std::string::npos; }, kPlazo))
      << gw.Errores();
  EXPECT_EQ(prueba::Cuenta(gw.Errores(), primera), 1);
  EXPECT_EQ(gw.Diario(), antes) << "no piece of a failed line stays in the journal";

  ASSERT_TRUE(LimitaFicheros(gw.proceso().pid(), RLIM_INFINITY));
  ASSERT_TRUE(Llamada(gw, host));
  ASSERT_TRUE(gw.EsperaDiario(" Des ", prueba::Cuenta(antes, " Des ") + 1)) << gw.Errores();
  EXPECT_TRUE(prueba::EsperaTexto(gw.proceso().RutaErrores(), "[RegistraEvento] el diario log.txt se escribe de nuevo; ",
                                  kPlazo))
      << gw.Errores();
  EXPECT_EQ(prueba::Cuenta(gw.Errores(), primera), 1);
#endif
}

}  // namespace
}  // namespace e2e
