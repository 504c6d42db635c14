// A host of the site asks the gateway to call an outside destination: what the
// destination gets first, the relay, and every refusal the host is told about.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sched.h>
#include <sys/mount.h>
#endif

#include <functional>
#include <string>
#include <vector>

#include "common/sockets/red.h"
#include "common/sockets/resolucion.h"
#include "tests/support/en_proceso.h"
#include "tests/support/pasarela.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;

// Hosts that may call out: 127.0.0.7 by its address; 127.0.0.1 is also a
// configured host.  Other loopback addresses stand for hosts that may not.
constexpr char kPermitidas[] = "127.0.0.1\n127.0.0.7\n";
constexpr char kHostPermitido[] = "127.0.0.7";

class E2ePeticionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Pasarela::Ajustes a;
    a.ipPermitidas = kPermitidas;
    ASSERT_TRUE(gw_.Arranca(Seccion(gw_.puerto(), {Local(hostRuta_.puerto())}), a));
  }

  // A host's connection that has sent `peticion`.
  Socket Pide(const std::string& origen, const std::string& peticion) {
    Socket host = ConectaDesde(origen, gw_.puerto());
    EXPECT_TRUE(host.valido());
    EXPECT_TRUE(prueba::EnviaTodo(host.fd(), peticion));
    return host;
  }

  const std::string datos_ = DatosUsuario("A1234567B", "B7123456X", "APPLI1");
  Oyente hostRuta_;
  Oyente destino_;
  Pasarela gw_;
};

TEST_F(E2ePeticionTest, TheDestinationGetsTheInnerUserDataFirstThenTheCallIsRelayed) {
  struct Caso {
    const char* motivo;
    std::function<void(std::string&)> ajusta;
    std::size_t largo;  // bytes of user data the destination must get first
  };
  const Caso casos[] = {
      {"length byte 19: 20 bytes", [](std::string&) {}, 20},
      {"length byte 20: 21 bytes, the last one carried along",
       [](std::string& p) {
         p[4] = 0x14;
         p[24] = 'Z';
       },
       21},
  };
  int llamadas = 0;
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.motivo);
    std::string peticion = Peticion(datos_, "127.0.0.1", destino_.puerto());
    c.ajusta(peticion);
    Socket host = Pide(kHostPermitido, peticion);
    Socket fuera = destino_.Acepta();
    ASSERT_TRUE(fuera.valido());
    EXPECT_EQ(prueba::RecibeN(fuera.fd(), c.largo, kPlazo), peticion.substr(4, c.largo));

    const std::string haciaFuera = Rafaga(7000, 3);
    ASSERT_TRUE(prueba::EnviaTodo(host.fd(), haciaFuera));
    EXPECT_EQ(prueba::RecibeN(fuera.fd(), haciaFuera.size(), kPlazo), haciaFuera);
    ASSERT_TRUE(prueba::EnviaTodo(fuera.fd(), "answer"));
    EXPECT_EQ(prueba::RecibeN(host.fd(), 6, kPlazo), "answer");

    // The outside side ends the call: the host is told.
    fuera.cierra();
    EXPECT_EQ(prueba::RecibeHastaCierre(host.fd(), kPlazo), Liberacion(5));
    ASSERT_TRUE(gw_.EsperaDiario("Des ", ++llamadas));
  }
  // The host's end is marked "(H)", and it is the accepted side.
  EXPECT_THAT(gw_.Diario(), ContieneExpresion("Con 127\\.0\\.0\\.7:[0-9]+\\(H\\)-127\\.0\\.0\\.1:[0-9]+ T:1 "
                                                      "\\(Loc:A1234567B, Rem:B7123456X, Apl:APPLI1\\)"));
}

TEST_F(E2ePeticionTest, ADestinationNameIsResolvedByTheGateway) {
  Socket host = Pide(kHostPermitido, Peticion(datos_, "localhost", destino_.puerto()));
  Socket fuera = destino_.Acepta();
  ASSERT_TRUE(fuera.valido());
  EXPECT_EQ(prueba::RecibeN(fuera.fd(), 20, kPlazo), datos_);
  // The host ends the call: the outside side is closed without a word.
  host.cierra();
  EXPECT_EQ(prueba::RecibeHastaCierre(fuera.fd(), kPlazo), "");
  EXPECT_TRUE(gw_.EsperaDiario("Recibido close del host"));
}

TEST_F(E2ePeticionTest, EveryRefusalTellsTheHostWhyAndCallsNobody) {
  struct Caso {
    const char* motivo;
    const char* origen;
    std::function<std::string(const std::string& datos, uint16_t destino)> peticion;
    int codigo;
    const char* diario;
  };
  auto normal = [](const std::string& datos, uint16_t destino) { return Peticion(datos, "127.0.0.1", destino); };
  auto cambia = [normal](std::size_t pos, char valor) {
    return [normal, pos, valor](const std::string& datos, uint16_t destino) {
      std::string p = normal(datos, destino);
      p[pos] = valor;
      return p;
    };
  };
  const Caso casos[] = {
      {"a host listed nowhere", "127.0.0.5", normal, 7, "Host no permitido: IP(127.0.0.5)"},
      {"an allowed entry admits whole octets only", "127.0.0.12", normal, 7, "Host no permitido: IP(127.0.0.12)"},
      // The reader lets only 0x0B and 0xA4 through as second byte; the size makes it a
      // host's record all the same.
      {"type byte 0xA4", kHostPermitido, cambia(1, static_cast<char>(0xA4)), 8, "Validacion datos encapsulados. Tipo"},
      {"identification byte not 0xFF", kHostPermitido, cambia(39, 0x00), 8,
       "Validacion datos encapsulados. Identificacion"},
      {"inner user data of version 3", kHostPermitido, cambia(5, static_cast<char>(0xA3)), 9,
       "Han llegado datos de usuario invalidos del host(Datos Usuario)"},
      {"a destination name nobody knows", kHostPermitido,
       [](const std::string& datos, uint16_t destino) { return Peticion(datos, "nosuchhost.invalid", destino); }, 13,
       "[DameIPPuertoDestino]getaddrinfo(NOSUCHHOST.INVALID) error"},
      {"a destination that refuses the connection", kHostPermitido,
       [](const std::string& datos, uint16_t) { return Peticion(datos, "127.0.0.1", prueba::PuertoLibre()); }, 2,
       "[ConectarFuera]connect(127.0.0.1:"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.motivo);
    Socket host = Pide(c.origen, c.peticion(datos_, destino_.puerto()));
    EXPECT_EQ(prueba::RecibeHastaCierre(host.fd(), kPlazo), Liberacion(c.codigo));
    // Any outward connection would have been made before the host was closed.
    EXPECT_TRUE(destino_.SinPendientes());
    EXPECT_TRUE(gw_.EsperaDiario(c.diario));
  }
  EXPECT_THAT(gw_.Diario(), HasSubstr("Han llegado datos de usuario invalidos del host\n"));
  EXPECT_THAT(gw_.Diario(), ::testing::Not(HasSubstr("Con ")));
}

// A destination name that stands for two addresses: /etc/hosts as this test writes
// it, bind-mounted in a mount namespace of a child process of its own, so that the
// gateway the child starts resolves the name from it.  False (the test is skipped)
// where the process may not make one (only root may).
// Windows has no mount namespace: there the name's addresses are those of the
// machine's own hosts file, which a test must not change.
bool HostsPropio(const prueba::DirTemporal& dir, const std::string& lineas) {
#ifdef _WIN32
  (void)dir;
  (void)lineas;
  return false;
#else
  dir.Escribe("hosts", "127.0.0.1 localhost\n" + lineas);
  const std::string hosts = dir / "hosts";
  return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
#endif
}

// The addresses of `nombre` in the order this process's resolver gives them.
std::vector<std::string> Direcciones(const char* nombre) {
  std::vector<sockaddr_in> dirs;
  std::vector<std::string> textos;
  if (sockets::ResuelveIPv4(nombre, 1, &dirs) != 0) return textos;
  for (const sockaddr_in& d : dirs) {
    char ip[INET_ADDRSTRLEN];
    textos.push_back(inet_ntop(AF_INET, &d.sin_addr, ip, sizeof ip));
  }
  return textos;
}

// Every address of a destination name is tried in the resolver's order before the
// host is refused, each failed connect journalled with its address; the trace line
// names the address that answered.
TEST(E2eDestinoTest, EveryAddressOfADestinationNameIsTriedInTurn) {
  prueba::EnProcesoPropio([] {
    prueba::DirTemporal dir;
    if (!HostsPropio(dir, "127.0.0.3 dos.prueba\n127.0.0.1 dos.prueba\n127.0.0.4 muertos.prueba\n"
                          "127.0.0.5 muertos.prueba\n"))
      GTEST_SKIP() << "no mount namespace of our own here";
    const std::vector<std::string> dos = Direcciones("dos.prueba");
    const std::vector<std::string> muertos = Direcciones("muertos.prueba");
    ASSERT_EQ(dos.size(), 2u);
    ASSERT_EQ(muertos.size(), 2u);
    // The second address in the resolver's order is the live one; the same port on
    // the first has nobody listening.
    Oyente destino(dos[1]);
    ASSERT_GE(destino.fd(), 0);
    Pasarela gw;
    Pasarela::Ajustes a;
    a.ipPermitidas = kPermitidas;
    ASSERT_TRUE(gw.Arranca(Seccion(gw.puerto(), {Local(destino.puerto())}), a));
    const std::string datos = DatosUsuario("A1234567B", "B7123456X", "APPLI1");
    const std::string puerto = std::to_string(destino.puerto());
    auto fallo = [&](const std::string& ip) { return "[ConectarFuera]connect(" + ip + ":" + puerto + ") error"; };

    Socket host = ConectaDesde(kHostPermitido, gw.puerto());
    ASSERT_TRUE(prueba::EnviaTodo(host.fd(), Peticion(datos, "dos.prueba", destino.puerto())));
    Socket fuera = destino.Acepta();
    ASSERT_TRUE(fuera.valido());
    EXPECT_EQ(prueba::RecibeN(fuera.fd(), 20, kPlazo), datos);
    ASSERT_TRUE(gw.EsperaDiario("Con "));
    EXPECT_EQ(prueba::Cuenta(gw.Diario(), fallo(dos[0])), 1);
    EXPECT_THAT(gw.Diario(), ContieneExpresion("Con 127\\.0\\.0\\.7:[0-9]+\\(H\\)-" + dos[1] + ":[0-9]+ T:1 "));
    fuera.cierra();
    EXPECT_EQ(prueba::RecibeHastaCierre(host.fd(), kPlazo), Liberacion(5));

    // No address answers: release 2, once every one was tried.
    Socket otro = ConectaDesde(kHostPermitido, gw.puerto());
    ASSERT_TRUE(prueba::EnviaTodo(otro.fd(), Peticion(datos, "muertos.prueba", destino.puerto())));
    EXPECT_EQ(prueba::RecibeHastaCierre(otro.fd(), kPlazo), Liberacion(2));
    const std::string diario = gw.Diario();
    const std::size_t primero = diario.find(fallo(muertos[0]));
    const std::size_t segundo = diario.find(fallo(muertos[1]));
    ASSERT_NE(primero, std::string::npos) << diario;
    ASSERT_NE(segundo, std::string::npos) << diario;
    EXPECT_LT(primero, segundo) << "in the resolver's order";
    EXPECT_LT(segundo, diario.find("Liberacion(diag:2,")) << "refused only after the last one";
  });
}

}  // namespace
}  // namespace e2e
