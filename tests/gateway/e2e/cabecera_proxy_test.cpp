// Calls through a balancer the operator trusts (MVL_PROXY_FROM): the PROXY header's
// source stands for the caller everywhere the caller's address is used (the host's
// record, the journal, the per-address share, the no-trace list, host admission);
// health checks are closed quietly; a bad header ends the connection with nothing
// sent and one line; untrusted callers are served as before, and one that sends a
// header is named as such.  The test plays the balancer from 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <thread>
#include <vector>

#include "gateway/cabeceraproxy.h"
#include "tests/support/pasarela.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kBalanceador[] = "127.0.0.1";
const std::string kDatos = DatosUsuario("A1234567B", "B7123456X", "APPLI1");

// The caller's address a host's record carries (offset 42), as text.
std::string IpDelRegistro(const std::string& registro) {
  if (registro.size() < 46) return "";
  char t[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, registro.data() + 42, t, sizeof t);
  return t;
}

class E2eCabeceraProxyTest : public ::testing::Test {
 protected:
  void Arranca(Pasarela::Ajustes a = {}) {
    a.entorno["MVL_PROXY_FROM"] = std::string(kBalanceador) + ",10.99.";
    ASSERT_TRUE(gw_.Arranca(Seccion(gw_.puerto(), {Local(host_.puerto())}), a));
    ASSERT_TRUE(gw_.EsperaDiario("PROXY [127.0.0.1,10.99.]"));
  }

  // The balancer's connection for a caller, its header sent.
  Socket Balancea(const std::string& cabecera) {
    Socket s = ConectaDesde(kBalanceador, gw_.puerto());
    EXPECT_TRUE(s.valido());
    EXPECT_TRUE(prueba::EnviaTodo(s.fd(), cabecera));
    return s;
  }

  Oyente host_;
  Pasarela gw_;
};

TEST_F(E2eCabeceraProxyTest, TheHeadersSourceIsTheCallerInTheRecordAndTheJournal) {
  ASSERT_NO_FATAL_FAILURE(Arranca());
  struct Caso {
    const char* nombre;
    std::string cabecera;
    std::size_t trozo;  // the header and the record in writes of this size
    const char* ip;
  } casos[] = {
      {"v1", CabeceraProxyV1("10.20.30.40", "127.0.0.1", 40001, gw_.puerto()), 1000, "10.20.30.40"},
      {"v2", CabeceraProxyV2("10.20.30.41", "127.0.0.1", 40002, gw_.puerto()), 1000, "10.20.30.41"},
      // a byte at a time: the header is not taken before it is whole, nor past its end
      {"v2 a byte at a time", CabeceraProxyV2("10.20.30.42", "127.0.0.1", 40003, gw_.puerto()), 1, "10.20.30.42"},
      // the balancer does not know the caller: its own address stands
      {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", 1000, kBalanceador},
  };
  int llamadas = 0;
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    Socket socio = ConectaDesde(kBalanceador, gw_.puerto());
    const std::string todo = c.cabecera + kDatos;
    for (std::size_t i = 0; i < todo.size(); i += c.trozo) {
      ASSERT_TRUE(prueba::EnviaTodo(socio.fd(), todo.substr(i, c.trozo)));
      if (c.trozo == 1) std::this_thread::sleep_for(2ms);  // separate segments, not one
    }
    Socket h = host_.Acepta();
    ASSERT_TRUE(h.valido());
    const std::string registro = prueba::RecibeN(h.fd(), 112, kPlazo);
    ASSERT_EQ(registro.size(), 112u);
    EXPECT_EQ(IpDelRegistro(registro), c.ip);
    EXPECT_EQ(registro.substr(4, 20), kDatos);
    // The relay carries on as for any call.
    ASSERT_TRUE(prueba::EnviaTodo(socio.fd(), "ping"));
    EXPECT_EQ(prueba::RecibeN(h.fd(), 4, kPlazo), "ping");
    socio.cierra();
    EXPECT_EQ(prueba::RecibeN(h.fd(), 12, kPlazo), Liberacion(5));
    ASSERT_TRUE(gw_.EsperaDiario("Des ", ++llamadas));
    const std::string diario = gw_.Diario();
    EXPECT_THAT(diario, HasSubstr(std::string("Nueva conexion (ip:") + c.ip + ")"));
    EXPECT_THAT(diario, ContieneExpresion(std::string("Con ") + c.ip + ":[0-9]+-127\\.0\\.0\\.1:"));
  }
  // The balancer itself called nobody but the one that did not know its caller.
  EXPECT_EQ(prueba::Cuenta(gw_.Diario(), "Nueva conexion (ip:127.0.0.1)"), 1);
}

TEST_F(E2eCabeceraProxyTest, HealthChecksAreClosedQuietlyAndBadHeadersEndWithOneLineAndNothingSent) {
  Pasarela::Ajustes a;
  a.escala = 60;  // the header's wait: a second
  ASSERT_NO_FATAL_FAILURE(Arranca(a));
  const std::string v2 = CabeceraProxyV2("10.20.30.40", "127.0.0.1", 40001, gw_.puerto());
  struct Caso {
    const char* nombre;
    std::string bytes;
    bool cierra;        // the balancer closes after sending
    const char* linea;  // null: no line at all
  } casos[] = {
      {"LOCAL", CabeceraProxyV2Local(), false, nullptr},
      {"a connect alone", "", true, nullptr},
      {"malformed", "PROXY TCP4 10.20.30.40 127.0.0.1 x 7\r\n" + kDatos, false, "Cabecera PROXY invalida"},
      {"a record without its header", kDatos, false, "Cabecera PROXY invalida"},
      {"too long", "PROXY UNKNOWN " + std::string(100, 'x'), false, "Cabecera PROXY demasiado larga"},
      {"IPv6", "PROXY TCP6 2001:db8::1 2001:db8::2 1 2\r\n" + kDatos, false, "Cabecera PROXY con origen no IPv4"},
      {"closed part-way", v2.substr(0, 20), true, "Recibido close antes de completar la cabecera PROXY"},
      {"silent part-way", v2.substr(0, 20), false, "TimeOut recibiendo cabecera PROXY"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    const std::string antes = gw_.Diario();
    Socket s = Balancea(c.bytes);
    if (c.cierra) shutdown(s.fd(), SHUT_WR);
    EXPECT_EQ(prueba::RecibeHastaCierre(s.fd(), kPlazo), "") << "nothing is sent, and the gateway closes";
    if (c.linea != nullptr) {
      ASSERT_TRUE(gw_.EsperaDiario(c.linea)) << gw_.Errores();
    }
    // Once the connection is gone its lines are written: only the one said, naming
    // the balancer's connection.
    const std::string nuevas = gw_.Diario().substr(antes.size());
    if (c.linea == nullptr) {
      EXPECT_EQ(nuevas, "");
    } else {
      EXPECT_EQ(prueba::Cuenta(nuevas, "\n"), 1) << nuevas;
      EXPECT_THAT(nuevas, HasSubstr(", ip:127.0.0.1)")) << nuevas;
    }
  }
  EXPECT_FALSE(host_.Acepta(kSilencio).valido()) << "no host was called";
}

TEST_F(E2eCabeceraProxyTest, UntrustedCallersAreServedAsBeforeAndOneSendingAHeaderIsNamed) {
  ASSERT_NO_FATAL_FAILURE(Arranca());
  Socket intruso = ConectaDesde("127.0.0.2", gw_.puerto());
  ASSERT_TRUE(prueba::EnviaTodo(intruso.fd(), CabeceraProxyV2("10.20.30.40", "127.0.0.1", 1, 2) + kDatos));
  EXPECT_EQ(prueba::RecibeHastaCierre(intruso.fd(), kPlazo), "");
  EXPECT_TRUE(gw_.EsperaDiario("Cabecera PROXY de una IP fuera de MVL_PROXY_FROM (s:"));
  EXPECT_THAT(gw_.Diario(), HasSubstr(", ip:127.0.0.2). No se acepta"));

  Socket socio = ConectaDesde("127.0.0.2", gw_.puerto());
  ASSERT_TRUE(prueba::EnviaTodo(socio.fd(), kDatos));
  Socket h = host_.Acepta();
  ASSERT_TRUE(h.valido());
  EXPECT_EQ(IpDelRegistro(prueba::RecibeN(h.fd(), 112, kPlazo)), "127.0.0.2");
  EXPECT_EQ(prueba::Cuenta(gw_.Diario(), "Nueva conexion (ip:127.0.0.2)"), 2);
}

// Partners behind one balancer each have their own share of the set-up phase, and
// the no-trace list and host admission see the partner.
TEST_F(E2eCabeceraProxyTest, SharesNoTraceAndHostAdmissionGoByThePartner) {
  Pasarela::Ajustes a;
  a.escala = 2;  // silent callers wait 30 s: longer than the test
  a.entorno["MVL_MAX_SETUP_PER_IP"] = "2";
  a.ipNoTraza = "10.20.30.99\n";
  a.ipPermitidas = "127.0.0.7\n";
  ASSERT_NO_FATAL_FAILURE(Arranca(a));
  auto cabecera = [&](const char* ip) { return CabeceraProxyV1(ip, "127.0.0.1", 40000, gw_.puerto()); };

  // Two silent callers of partner .40 fill its share; its third is refused, while
  // partner .41, through the same balancer, is served.
  std::vector<Socket> callados;
  for (int i = 0; i < 2; ++i) callados.push_back(Balancea(cabecera("10.20.30.40")));
  ASSERT_TRUE(gw_.EsperaDiario("Nueva conexion (ip:10.20.30.40)", 2));
  Socket tercero = Balancea(cabecera("10.20.30.40") + kDatos);
  EXPECT_TRUE(prueba::CerradoPorPar(tercero.fd(), kPlazo));
  EXPECT_TRUE(gw_.EsperaDiario("Bombing en Accept(10.20.30.40). Demasiadas conexiones de la IP. No se acepta"));
  Socket otro = Balancea(cabecera("10.20.30.41") + kDatos);
  Socket h = host_.Acepta();
  ASSERT_TRUE(h.valido());
  EXPECT_EQ(IpDelRegistro(prueba::RecibeN(h.fd(), 112, kPlazo)), "10.20.30.41");

  // An untraced partner's call has no line of its own.
  Socket callado = Balancea(cabecera("10.20.30.99") + kDatos);
  Socket h2 = host_.Acepta();
  ASSERT_TRUE(h2.valido());
  EXPECT_EQ(IpDelRegistro(prueba::RecibeN(h2.fd(), 112, kPlazo)), "10.20.30.99");
  EXPECT_THAT(gw_.Diario(), Not(HasSubstr("Nueva conexion (ip:10.20.30.99)")));

  // A host's request is admitted by the address the header names, not the balancer's.
  Oyente destino;
  const std::string peticion = Peticion(kDatos, "127.0.0.1", destino.puerto());
  Socket admitido = Balancea(cabecera("127.0.0.7") + peticion);
  Socket fuera = destino.Acepta();
  ASSERT_TRUE(fuera.valido());
  EXPECT_EQ(prueba::RecibeN(fuera.fd(), 20, kPlazo), kDatos);
  Socket rechazado = Balancea(cabecera("127.0.0.5") + peticion);
  EXPECT_EQ(prueba::RecibeHastaCierre(rechazado.fd(), kPlazo), Liberacion(7));
  EXPECT_TRUE(gw_.EsperaDiario("Host no permitido: IP(127.0.0.5)"));
}

// A stop while a balancer's header is half-way: the connection is closed with nothing
// sent (there is no caller to tell yet) and the gateway does not wait for it.
TEST_F(E2eCabeceraProxyTest, AStopClosesAHeaderHalfWayWithNothingSent) {
  Pasarela::Ajustes a;
  a.escala = 2;  // the header's wait, 30 s, outlasts the test
  ASSERT_NO_FATAL_FAILURE(Arranca(a));
  Socket medio = Balancea(CabeceraProxyV2("10.20.30.40", "127.0.0.1", 40001, gw_.puerto()).substr(0, 20));
  // The gateway has it once a second connection, behind it on the same listener, has
  // been served.
  Socket socio = Balancea(CabeceraProxyV1("10.20.30.41", "127.0.0.1", 40002, gw_.puerto()) + kDatos);
  Socket h = host_.Acepta();
  ASSERT_TRUE(h.valido());
  ASSERT_TRUE(gw_.Senal(kSenalParada));
  EXPECT_EQ(prueba::RecibeHastaCierre(medio.fd(), kPlazo), "");
  EXPECT_EQ(gw_.Espera(), kSenalParada);
  EXPECT_THAT(gw_.Diario(), Not(HasSubstr("ip:127.0.0.1) por parada")));
}

}  // namespace
}  // namespace e2e
