// An outside partner's call through the real gateway: the record the host gets first,
// the relay both ways, the end of the call as each side sees it, and the choice of
// route and host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <thread>

#include "common/sockets/red.h"
#include "common/strutils/strutils.h"
#include "gateway/ebcdic.h"
#include "tests/support/pasarela.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;

const std::string kLlamante = "A1234567B";
const std::string kLlamado = "B7123456X";
const std::string kAplicacion = "APPLI1";

// The encapsulated record a host must receive for a call from 127.0.0.1, laid out
// byte by byte; `nombre` is the caller's name as it must travel (EBCDIC), if any.
std::string RegistroEsperado(const std::string& datos, const std::string& nombre) {
  std::string r(112, '\0');
  r[0] = 0x6F;
  r[1] = 0x0B;
  r[3] = 0x14;
  r.replace(4, 20, datos);
  r[39] = static_cast<char>(0xFF);
  r[42] = 127;
  r[45] = 1;
  r[47] = static_cast<char>(nombre.size());
  r.replace(48, nombre.size(), nombre);
  return r;
}

// True when the texts occur in the journal in this order.
::testing::AssertionResult EnOrden(const std::string& diario, const std::vector<std::string>& textos) {
  std::size_t desde = 0;
  for (const std::string& t : textos) {
    const std::size_t p = diario.find(t, desde);
    if (p == std::string::npos)
      return ::testing::AssertionFailure() << "\"" << t << "\" missing or out of order in:\n" << diario;
    desde = p + t.size();
  }
  return ::testing::AssertionSuccess();
}

class E2eLlamadaTest : public ::testing::Test {
 protected:
  // A partner's call up to the moment the host has read its record.
  struct Llamada {
    Socket socio;
    Socket host;
    std::string registro;
  };

  Llamada Llama(Oyente& host, const std::string& datos) {
    Llamada l;
    l.socio = gw_.Conecta();
    EXPECT_TRUE(l.socio.valido());
    EXPECT_TRUE(prueba::EnviaTodo(l.socio.fd(), datos));
    l.host = host.Acepta();
    if (l.host.valido()) l.registro = prueba::RecibeN(l.host.fd(), 112, kPlazo);
    return l;
  }

  Pasarela gw_;
};

TEST_F(E2eLlamadaTest, HostGetsTheRecordThenBytesFlowBothWaysAndThePartnersCloseEndsWithRelease5) {
  Oyente host;
  ASSERT_TRUE(gw_.Arranca(Seccion(gw_.puerto(), {Local(host.puerto())})));
  const std::string datos = DatosUsuario(kLlamante, kLlamado, kAplicacion);
  Llamada l = Llama(host, datos);
  ASSERT_TRUE(l.host.valido());
  // CHECK_DNS=0: the caller's address and no name.
  EXPECT_EQ(l.registro, RegistroEsperado(datos, ""));

  // Bursts longer than one 5000-byte read, both ways, order kept.
  const std::string haciaHost = Rafaga(12000, 1);
  const std::string haciaSocio = Rafaga(12001, 2);
  ASSERT_TRUE(prueba::EnviaTodo(l.socio.fd(), haciaHost));
  EXPECT_EQ(prueba::RecibeN(l.host.fd(), haciaHost.size(), kPlazo), haciaHost);
  ASSERT_TRUE(prueba::EnviaTodo(l.host.fd(), haciaSocio));
  // The partner gets only what the host sent: nothing of the gateway's own.
  EXPECT_EQ(prueba::RecibeN(l.socio.fd(), haciaSocio.size(), kPlazo), haciaSocio);

  l.socio.cierra();
  EXPECT_EQ(prueba::RecibeHastaCierre(l.host.fd(), kPlazo), Liberacion(5));
  ASSERT_TRUE(gw_.EsperaDiario("Des "));
  const std::string diario = gw_.Diario();
  EXPECT_TRUE(EnOrden(diario, {"Con ", "Recibido close de fuera. Se envia liberacion al host",
                               "Liberacion(diag:5, err:1000, ret:25).La conexion se ha cerrado.", "Des "}));
  // The partner's end first, the host's end marked "(H)"; the numbers are sockets.
  const std::regex traza(
      "(Con|Des) 127\\.0\\.0\\.1:\\d+-127\\.0\\.0\\.1:\\d+\\(H\\) T:(\\d) \\(Loc:A1234567B, Rem:B7123456X, Apl:APPLI1\\)");
  std::smatch m;
  std::string resto = diario;
  std::vector<std::string> vistas;
  while (std::regex_search(resto, m, traza)) {
    vistas.push_back(m[1].str() + m[2].str());
    resto = m.suffix();
  }
  EXPECT_EQ(vistas, (std::vector<std::string>{"Con1", "Des0"}));
}

TEST_F(E2eLlamadaTest, WithReverseLookupTheRecordCarriesTheCallersNameInEbcdic) {
  Oyente host;
  Pasarela::Ajustes a;
  a.entorno["CHECK_DNS"] = "1";
  ASSERT_TRUE(gw_.Arranca(Seccion(gw_.puerto(), {Local(host.puerto())}), a));
  // The name the resolver gives 127.0.0.1 here (its own dotted text when it has none).
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char nombre[1025];
  ASSERT_EQ(getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, nombre, sizeof nombre, nullptr, 0, 0), 0);
  nombre[63] = '\0';
  Mayusculas(nombre);
  std::string ebcdic(nombre);
  AsciiAEbcdic(ebcdic.data(), ebcdic.size());

  const std::string datos = DatosUsuario(kLlamante, kLlamado, kAplicacion);
  Llamada l = Llama(host, datos);
  ASSERT_TRUE(l.host.valido());
  EXPECT_EQ(l.registro, RegistroEsperado(datos, ebcdic)) << "name " << nombre;
}

TEST_F(E2eLlamadaTest, WhenTheHostClosesFirstThePartnerIsClosedWithoutARecord) {
  Oyente host;
  ASSERT_TRUE(gw_.Arranca(Seccion(gw_.puerto(), {Local(host.puerto())})));
  Llamada l = Llama(host, DatosUsuario(kLlamante, kLlamado, kAplicacion));
  ASSERT_TRUE(l.host.valido());
  ASSERT_TRUE(prueba::EnviaTodo(l.host.fd(), "bye"));
  EXPECT_EQ(prueba::RecibeN(l.socio.fd(), 3, kPlazo), "bye");
  l.host.cierra();
  EXPECT_EQ(prueba::RecibeHastaCierre(l.socio.fd(), kPlazo), "");
  ASSERT_TRUE(gw_.EsperaDiario("Des "));
  EXPECT_TRUE(EnOrden(gw_.Diario(), {"Con ", "Recibido close del host", "Des "}));
  EXPECT_THAT(gw_.Diario(), ::testing::Not(HasSubstr("Liberacion(")));
}

// Routes are tried in file order; a route of tipo local filters on the called NIF,
// the others on the calling NIF; bounds compare as texts.
TEST_F(E2eLlamadaTest, TheFirstMatchingRouteTakesTheCall) {
  Oyente local, a, b, resto;
  const uint16_t p = gw_.puerto();
  const std::string cfg = Seccion(p, {Local(local.puerto())}, "tipo = local\nentidad = C0000000:C9999999\n") +
                          Seccion(p, {Local(a.puerto())}, "entidad = A0000000:A9999999\n") +
                          Seccion(p, {Local(b.puerto())}, "entidad = B5000000:\n") +
                          Seccion(p, {Local(resto.puerto())});
  ASSERT_TRUE(gw_.Arranca(cfg));
  struct Caso {
    const char* llamante;
    const char* llamado;
    Oyente* host;
    const char* motivo;
  };
  const Caso casos[] = {
      {"A1234567B", "X0000001X", &a, "local route does not match; the next one matches the calling NIF"},
      {"A1234567B", "C1234567X", &local, "the local route matches the called NIF first"},
      {"B5000000X", "X0000001X", &b, "a lower bound admits itself"},
      {"C0000000A", "X0000001X", &b, "no upper bound"},
      {"B4999999Z", "X0000001X", &resto, "below the lower bound: the route without filters"},
  };
  Oyente* todos[] = {&local, &a, &b, &resto};
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.motivo);
    Llamada l = Llama(*c.host, DatosUsuario(c.llamante, c.llamado, "APPLI1"));
    ASSERT_TRUE(l.host.valido());
    EXPECT_EQ(l.registro.substr(4, 20), DatosUsuario(c.llamante, c.llamado, "APPLI1"));
    for (Oyente* o : todos) EXPECT_TRUE(o->SinPendientes());
  }
}

TEST_F(E2eLlamadaTest, ACallThatNoRouteAdmitsIsClosedWithoutReachingAHost) {
  Oyente host;
  ASSERT_TRUE(gw_.Arranca(Seccion(gw_.puerto(), {Local(host.puerto())}, "entidad = A0000000:A9999999\n")));
  Socket socio = gw_.Conecta();
  ASSERT_TRUE(prueba::EnviaTodo(socio.fd(), DatosUsuario("Z1234567B", kLlamado, kAplicacion)));
  EXPECT_TRUE(prueba::CerradoPorPar(socio.fd(), kPlazo));
  EXPECT_TRUE(host.SinPendientes());
  EXPECT_TRUE(EnOrden(gw_.Diario(), {"No se encuentra ruta para entidad remota", "Imposible conectarse con el Host"}));
}

TEST_F(E2eLlamadaTest, BackupsAreTriedInOrderAndEveryCallStartsAtTheMainHost) {
  Oyente vivo;
  const uint16_t caido1 = prueba::PuertoLibre();
  const uint16_t caido2 = prueba::PuertoLibre();
  ASSERT_TRUE(gw_.Arranca(Seccion(gw_.puerto(), {Local(caido1), Local(caido2), Local(vivo.puerto())})));
  const std::string destino = "[127.0.0.1:" + std::to_string(gw_.puerto()) + "] --> ";
  for (int llamada = 1; llamada <= 2; ++llamada) {
    Llamada l = Llama(vivo, DatosUsuario(kLlamante, kLlamado, kAplicacion));
    ASSERT_TRUE(l.host.valido());
    EXPECT_TRUE(gw_.EsperaDiario("Conexion entrante 0 " + destino + "[" + Local(caido1) + "] Error", llamada));
    EXPECT_TRUE(gw_.EsperaDiario("Conexion entrante 1 " + destino + "[" + Local(caido2) + "] Error", llamada));
    EXPECT_TRUE(gw_.EsperaDiario("Conexion entrante 2 " + destino + "[" + Local(vivo.puerto()) + "] OK", llamada));
  }
  EXPECT_THAT(gw_.Diario(), ::testing::Not(HasSubstr("[activo")));
}

TEST_F(E2eLlamadaTest, InActiveHostModeTheHostThatAnsweredIsTriedFirstUntilItFails) {
  Oyente h1, h2;
  const uint16_t caido = prueba::PuertoLibre();
  Pasarela::Ajustes a;
  a.entorno["HOST_ACT"] = "";
  ASSERT_TRUE(gw_.Arranca(Seccion(gw_.puerto(), {Local(caido), Local(h1.puerto()), Local(h2.puerto())}), a));
  const std::string destino = " [127.0.0.1:" + std::to_string(gw_.puerto()) + "] --> [";
  const std::string e0 = "Conexion entrante 0" + destino + Local(caido) + "] Error";
  auto activo = [&](int i, uint16_t p, const char* r) {
    return "Conexion entrante [activo " + std::to_string(i) + "]" + destino + Local(p) + "] " + r;
  };
  auto intento = [&](int i, uint16_t p, const char* r) {
    return "Conexion entrante " + std::to_string(i) + destino + Local(p) + "] " + r;
  };
  const std::string du = DatosUsuario(kLlamante, kLlamado, kAplicacion);

  // A host has its record before the gateway journals the host that answered (the
  // line goes out with the call's "Con" line): each call's line is awaited before the
  // next step, so that the lines of calls on different loops keep the test's order.
  Llamada l1 = Llama(h1, du);  // active 0 is down: host 1 answers and becomes active
  ASSERT_TRUE(l1.host.valido());
  ASSERT_TRUE(gw_.EsperaDiario(intento(1, h1.puerto(), "OK")));
  Llamada l2 = Llama(h1, du);  // straight to host 1
  ASSERT_TRUE(l2.host.valido());
  ASSERT_TRUE(gw_.EsperaDiario(activo(1, h1.puerto(), "OK")));
  h1.Cierra();
  Llamada l3 = Llama(h2, du);  // host 1 gone: from 0 upward, skipping 1
  ASSERT_TRUE(l3.host.valido());
  ASSERT_TRUE(gw_.EsperaDiario(intento(2, h2.puerto(), "OK")));
  Llamada l4 = Llama(h2, du);  // host 2 stays active
  ASSERT_TRUE(l4.host.valido());
  ASSERT_TRUE(gw_.EsperaDiario(activo(2, h2.puerto(), "OK")));
  EXPECT_TRUE(EnOrden(gw_.Diario(), {activo(0, caido, "Error"), intento(1, h1.puerto(), "OK"),
                                     activo(1, h1.puerto(), "OK"), activo(1, h1.puerto(), "Error"), e0,
                                     intento(2, h2.puerto(), "OK"), activo(2, h2.puerto(), "OK")}));
  EXPECT_EQ(prueba::Cuenta(gw_.Diario(), e0), 1) << "host 0 is tried again only when the active one failed";
}

// Both ends send 32 MiB at once, the host echoing with one thread that stops reading
// while it cannot write: the call never stalls and every byte arrives in order.
TEST_F(E2eLlamadaTest, BothEndsSendingAtOnceMoveEveryByte) {
  Oyente host;
  ASSERT_TRUE(gw_.Arranca(Seccion(gw_.puerto(), {Local(host.puerto())})));
  Llamada l = Llama(host, DatosUsuario(kLlamante, kLlamado, kAplicacion));
  ASSERT_TRUE(l.host.valido());
  const std::string ida = Rafaga(32 << 20, 3);
  std::string eco;
  std::thread anfitrion([&] {
    // Reads a piece, writes it back whole, then reads again.
    char buf[65536];
    for (;;) {
      const ssize_t n = recv(l.host.fd(), buf, sizeof buf, 0);
      if (n <= 0 || !prueba::EnviaTodo(l.host.fd(), std::string(buf, static_cast<std::size_t>(n)))) return;
    }
  });
  std::thread lector([&] { eco = prueba::RecibeN(l.socio.fd(), ida.size(), 120s); });
  const bool enviado = prueba::EnviaTodo(l.socio.fd(), ida);
  lector.join();
  EXPECT_TRUE(enviado);
  EXPECT_TRUE(eco == ida) << eco.size() << " of " << ida.size() << " bytes came back";
  l.socio.cierra();
  anfitrion.join();
  EXPECT_TRUE(gw_.EsperaDiario("Des "));
}

}  // namespace
}  // namespace e2e
