// The console gateway's stop on Windows: a Ctrl-C in its console, as an operator
// stops it.  Listeners close at once; a call in relay gets the stop's grace, then its
// host is told why (release 6) after the bytes already on their way to it; the
// journal has the signal's line before the call's end; the gateway ends with the
// signal's number.  Under Wine the console has no window, so its close (the other
// stop a console program gets) cannot be made; Ctrl-C is the one tested.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include "tests/support/pasarela.h"

namespace e2e {
namespace {

TEST(ParadaConsolaWindows, CtrlCEndsTheCallsTellingTheirHostsWhyAndEndsTheGateway) {
  Pasarela gw;
  Oyente host;
  Pasarela::Ajustes a;
  a.escala = 6;
  a.entorno["MVL_STOP_SECS"] = "6";  // one second at this scale
  ASSERT_TRUE(gw.Arranca(Seccion(gw.puerto(), {Local(host.puerto())}), a));
  Llamada l;
  ASSERT_TRUE(Llama(gw, host, &l, DatosUsuario("A1234567B", "B7123456X", "APPLI1")));
  ASSERT_TRUE(gw.EsperaDiario("Con "));
  const std::string ultimos = Rafaga(20000, 1);
  ASSERT_TRUE(prueba::EnviaTodo(l.socio.fd(), ultimos));

  ASSERT_TRUE(gw.Senal(SIGINT));
  EXPECT_TRUE(prueba::EsperaHasta([&] { return !gw.Conecta().valido(); }, kPlazo)) << "the listener outlived the stop";
  EXPECT_EQ(prueba::RecibeHastaCierre(l.host.fd(), kPlazo), ultimos + Liberacion(6));
  EXPECT_EQ(prueba::RecibeHastaCierre(l.socio.fd(), kPlazo), "");
  EXPECT_EQ(gw.Espera(), SIGINT);

  const std::string diario = gw.Diario();
  std::size_t desde = 0;
  for (const char* texto : {"Recibida señal (sig=2). Se detiene Morvale/PX",
                            "Parada de Morvale/PX. Se envia liberacion al host", "Liberacion(diag:6,", "Des "}) {
    const std::size_t p = diario.find(texto, desde);
    ASSERT_NE(p, std::string::npos) << "\"" << texto << "\" missing or out of order in:\n" << diario;
    desde = p;
  }
  EXPECT_THAT(prueba::ComoTexto(gw.Errores()), ::testing::HasSubstr("[xEndProxy]"));
}

}  // namespace
}  // namespace e2e
