// The listener set: listeners that cannot open, the listener a call arrived on,
// settings read from the environment, callers that are not journalled.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/pasarela.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kDatos = DatosUsuario("A1234567B", "B7123456X", "APPLI1");

TEST(E2eEscuchaTest, ACallOnTheThirdListenerUsesItsRoutesWhenTheSecondCouldNotOpen) {
  Pasarela gw;
  Oyente ocupado;  // holds the second listener's port
  Oyente host1, host3;
  const uint16_t tercero = prueba::PuertoLibre();
  ASSERT_TRUE(gw.Arranca(Seccion(gw.puerto(), {Local(host1.puerto())}) +
                         Seccion(ocupado.puerto(), {Local(host1.puerto())}) + Seccion(tercero, {Local(host3.puerto())})));
  EXPECT_TRUE(gw.EsperaDiario("[127.0.0.1:" + std::to_string(ocupado.puerto()) + "] error en bind(). WSAGE:"));
  ASSERT_TRUE(gw.EsperaDiario("LISTEN [127.0.0.1:" + std::to_string(tercero) + "]"));

  Socket socio(prueba::Conecta(tercero));
  ASSERT_TRUE(socio.valido());
  ASSERT_TRUE(prueba::EnviaTodo(socio.fd(), kDatos));
  Socket host = host3.Acepta();
  ASSERT_TRUE(host.valido());
  EXPECT_EQ(prueba::RecibeN(host.fd(), 112, kPlazo).substr(4, 20), kDatos);
  EXPECT_TRUE(host1.SinPendientes());
  EXPECT_THAT(gw.Diario(), HasSubstr("127.0.0.1:" + std::to_string(tercero) + " - Nueva conexion (ip:127.0.0.1)"));
}

TEST(E2eEscuchaTest, WhenNoListenerOpensTheGatewayEndsAtOnce) {
  prueba::DirTemporal dir;
  Oyente ocupado;
  dir.Escribe("mvlproxy.cfg", Seccion(ocupado.puerto(), {"127.0.0.1"}));
  prueba::Proceso::Opciones op;
  op.dir = dir.ruta();
  op.quitar = {"HOST_ACT", "TCHECK_CFG"};
  op.entorno = {{"MVL_DBGL", "2"}};
  prueba::Proceso gw(prueba::Programa("mvlproxy"), {}, op);
  EXPECT_EQ(gw.Espera(kPlazo), prueba::kSalidaMenosUno);
  EXPECT_THAT(prueba::ComoTexto(gw.Errores()), HasSubstr("[Entornos 1]:0 listen\n"));
  EXPECT_THAT(dir.Lee("log.txt"), HasSubstr("error en bind()"));
  EXPECT_THAT(dir.Lee("log.txt"), Not(HasSubstr("Tabla de descriptores vacia!.")));
}

TEST(E2eEscuchaTest, TheWaitOnTheListenersFollowsTheWatchersPeriod) {
  struct Caso {
    const char* tcheck;  // nullptr: unset
    const char* espera;  // level-log line expected, or nullptr for none
  };
  const Caso casos[] = {
      {nullptr, nullptr},
      {"0", nullptr},
      {"2", "[PollFdSet][tout=180000]\n"},  // (2 + 1) minutes
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.tcheck ? c.tcheck : "unset");
    Pasarela gw;
    Pasarela::Ajustes a;
    a.escala = 1;
    if (c.tcheck != nullptr) a.entorno["TCHECK_CFG"] = c.tcheck;
    ASSERT_TRUE(gw.Arranca(Seccion(gw.puerto(), {"127.0.0.1"}), a));
    // The settings are read once the listeners are open, before the first wait:
    // the CHECK_DNS line is the last of them.
    ASSERT_TRUE(prueba::EsperaTexto(gw.proceso().RutaErrores(), "[ProxyTh][getenv][CHECK_DNS=0]"));
    if (c.espera != nullptr) {
      EXPECT_THAT(gw.Errores(), HasSubstr(std::string("[ProxyTh][getenv][TCHECK_CFG=") + c.tcheck + "]"));
      EXPECT_THAT(gw.Errores(), HasSubstr(c.espera));
    } else {
      EXPECT_THAT(gw.Errores(), Not(HasSubstr("[PollFdSet]")));
    }
  }
}

// Calls the gateway closed first leave its port in TIME_WAIT for a while; a gateway
// started again at once must still be able to listen on it.
TEST(E2eEscuchaTest, AGatewayRestartedRightAfterCallsListensAgain) {
  uint16_t puerto = 0;
  {
    Pasarela gw;
    puerto = gw.puerto();
    ASSERT_TRUE(gw.Arranca(Seccion(gw.puerto(), {"127.0.0.1"})));
    for (int i = 0; i < 3; ++i) {
      Socket socio = gw.Conecta();
      ASSERT_TRUE(prueba::EnviaTodo(socio.fd(), std::string("\x13\xA3", 2)));
      EXPECT_TRUE(prueba::CerradoPorPar(socio.fd(), kPlazo));  // the gateway's side closed first
    }
  }
  Pasarela otra(puerto);
  EXPECT_TRUE(otra.Arranca(Seccion(puerto, {"127.0.0.1"})));
  EXPECT_THAT(otra.Diario(), Not(HasSubstr("error en bind()")));
}

TEST(E2eEscuchaTest, ACallerOnTheNoTraceListIsServedWithoutANewConnectionEntry) {
  Pasarela gw;
  Oyente host;
  Pasarela::Ajustes a;
  a.ipNoTraza = "127.0.0.1\n";
  ASSERT_TRUE(gw.Arranca(Seccion(gw.puerto(), {Local(host.puerto())}), a));
  Socket socio = gw.Conecta();
  ASSERT_TRUE(prueba::EnviaTodo(socio.fd(), kDatos));
  Socket h = host.Acepta();
  ASSERT_TRUE(h.valido());
  EXPECT_EQ(prueba::RecibeN(h.fd(), 112, kPlazo).substr(4, 20), kDatos);
  ASSERT_TRUE(gw.EsperaDiario("Con "));
  EXPECT_THAT(gw.Diario(), Not(HasSubstr("Nueva conexion")));
}

}  // namespace
}  // namespace e2e
