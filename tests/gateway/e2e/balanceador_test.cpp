// Two gateways behind a real HAProxy (Debian's), as docs/SCALING.md sets a site up:
// HAProxy speaks the PROXY protocol version 2 to both and checks their health;
// partners call the balancer from addresses of their own.  Every host record and
// journal line names the partner, each partner has its own share of a gateway's
// set-up phase, health checks leave no trace, and when one gateway stops, the calls
// go to the other without one lost once the balancer has seen it down.
#ifndef _WIN32
#include <sys/un.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/pasarela.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kSocios[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};

// The site's balancer: one frontend for the partners, the gateways as servers with
// the PROXY protocol version 2 and health checks every 100 ms (down after two
// failures, up after one success), and the runtime socket the test asks the servers'
// state on.  One thread, so that round robin takes the servers strictly in turn.
std::string ConfigHaproxy(const std::string& dir, uint16_t frontal, const std::vector<uint16_t>& pasarelas) {
  std::ostringstream c;
  c << "global\n"
       "  nbthread 1\n"
       "  stats socket " << dir << "/admin.sock mode 600 level admin\n"
       "defaults\n"
       "  mode tcp\n"
       "  timeout connect 2s\n"
       "  timeout client 1m\n"
       "  timeout server 1m\n"
       "frontend socios\n"
       "  bind 127.0.0.1:" << frontal << "\n"
       "  default_backend pasarelas\n"
       "backend pasarelas\n"
       "  balance roundrobin\n"
       "  default-server send-proxy-v2 check inter 100ms fall 2 rise 1\n";
  for (std::size_t i = 0; i < pasarelas.size(); ++i) c << "  server g" << i + 1 << " 127.0.0.1:" << pasarelas[i] << "\n";
  return c.str();
}

// One command on HAProxy's runtime socket, and its answer ("" when it cannot be asked).
std::string Pregunta([[maybe_unused]] const std::string& socket, [[maybe_unused]] const std::string& orden) {
#ifdef _WIN32
  return "";  // no HAProxy there: the cases skip before they ask
#else
  sockaddr_un dir{};
  dir.sun_family = AF_UNIX;
  if (socket.size() >= sizeof dir.sun_path) return "";
  std::memcpy(dir.sun_path, socket.c_str(), socket.size() + 1);
  Socket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valido() || connect(s.fd(), reinterpret_cast<const sockaddr*>(&dir), sizeof dir) != 0) return "";
  if (!prueba::EnviaTodo(s.fd(), orden + "\n")) return "";
  return prueba::RecibeHastaCierre(s.fd(), kPlazo);
#endif
}

// The state HAProxy gives server `servidor` of the gateways ("UP", "DOWN", ...).
std::string Estado(const std::string& socket, const std::string& servidor) {
  std::istringstream csv(Pregunta(socket, "show stat"));
  std::string linea;
  int columna = -1;
  while (std::getline(csv, linea)) {
    std::vector<std::string> campos;
    std::istringstream l(linea);
    for (std::string campo; std::getline(l, campo, ',');) campos.push_back(campo);
    if (!linea.empty() && linea[0] == '#') {
      for (std::size_t i = 0; i < campos.size(); ++i)
        if (campos[i] == "status") columna = static_cast<int>(i);
      continue;
    }
    if (columna >= 0 && campos.size() > static_cast<std::size_t>(columna) && campos[0] == "pasarelas" &&
        campos[1] == servidor)
      return campos[static_cast<std::size_t>(columna)];
  }
  return "";
}

// The caller's address a host's record carries, as text.
std::string IpDelRegistro(const std::string& registro) {
  char t[INET_ADDRSTRLEN] = "";
  if (registro.size() == 112) inet_ntop(AF_INET, registro.data() + 42, t, sizeof t);
  return t;
}

class E2eBalanceadorTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "HAProxy, the balancer these cases put before two gateways, is a Linux program here";
#endif
    haproxy_ = prueba::Herramienta({"/usr/sbin/haproxy", "/usr/bin/haproxy", "/usr/local/sbin/haproxy"});
    if (haproxy_.empty()) {
      if (prueba::EnCi()) FAIL() << "haproxy (Debian package haproxy) is not installed, and CI installs it";
      GTEST_SKIP() << "haproxy (Debian package haproxy) is not installed: apt-get install haproxy";
    }
    Pasarela::Ajustes a;
    a.escala = 2;  // a silent caller waits 30 s for its record: longer than the test
    a.entorno["MVL_PROXY_FROM"] = "127.0.0.1";
    a.entorno["MVL_MAX_SETUP_PER_IP"] = "1";
    for (auto& g : gw_) ASSERT_TRUE(g.Arranca(Seccion(g.puerto(), {Local(host_.puerto())}), a));
    frontal_ = prueba::PuertoLibre();
    dir_.Escribe("haproxy.cfg", ConfigHaproxy(dir_.ruta(), frontal_, {gw_[0].puerto(), gw_[1].puerto()}));
    prueba::Proceso::Opciones op;
    op.dir = dir_.ruta();
    op.etiqueta = "haproxy";
    balanceador_ = std::make_unique<prueba::Proceso>(haproxy_, std::vector<std::string>{"-db", "-f", dir_ / "haproxy.cfg"}, op);
    ASSERT_TRUE(prueba::EsperaHasta([&] { return Estado(Admin(), "g1") == "UP" && Estado(Admin(), "g2") == "UP"; }, kPlazo))
        << balanceador_->Errores();
  }

  std::string Admin() const { return dir_ / "admin.sock"; }

  // A partner's call from `origen` through the balancer: the host must get the record
  // naming the partner, the partner's bytes, and the release record of its close.
  ::testing::AssertionResult Llama(const char* origen) {
    Socket socio = ConectaDesde(origen, frontal_);
    if (!socio.valido() || !prueba::EnviaTodo(socio.fd(), kDatos + "hola"))
      return ::testing::AssertionFailure() << origen << ": the balancer cannot be reached";
    Socket h = host_.Acepta();
    if (!h.valido()) return ::testing::AssertionFailure() << origen << ": no gateway called the host";
    const std::string registro = prueba::RecibeN(h.fd(), 112, kPlazo);
    if (IpDelRegistro(registro) != origen)
      return ::testing::AssertionFailure() << origen << ": the record names [" << IpDelRegistro(registro) << "]";
    if (prueba::RecibeN(h.fd(), 4, kPlazo) != "hola") return ::testing::AssertionFailure() << origen << ": no relay";
    socio.cierra();
    if (prueba::RecibeN(h.fd(), 12, kPlazo) != Liberacion(5))
      return ::testing::AssertionFailure() << origen << ": no release record";
    return ::testing::AssertionSuccess();
  }

  std::string Diarios() const { return gw_[0].Diario() + gw_[1].Diario(); }

  const std::string kDatos = DatosUsuario("A1234567B", "B7123456X", "APPLI1");
  std::string haproxy_;
  prueba::DirTemporal dir_;
  Oyente host_;
  Pasarela gw_[2];
  uint16_t frontal_ = 0;
  std::unique_ptr<prueba::Proceso> balanceador_;
};

TEST_F(E2eBalanceadorTest, EveryRecordAndLineNamesThePartnerAndNoCallIsLostWhenAGatewayStops) {
  // Calls from three partners, spread over both gateways.
  int llamadas = 0;
  for (int ronda = 0; ronda < 2; ++ronda) {
    for (const char* socio : kSocios) {
      ASSERT_TRUE(Llama(socio));
      ++llamadas;
    }
  }
  ASSERT_TRUE(prueba::EsperaHasta([&] { return prueba::Cuenta(Diarios(), "Des ") == llamadas; }, kPlazo)) << Diarios();
  for (const Pasarela& g : gw_) EXPECT_GE(prueba::Cuenta(g.Diario(), "Des "), 2) << "both gateways carry calls";
  // Every call line names its partner; neither the balancer nor its health checks
  // (which went on all along) left a line of their own.
  const std::string diarios = Diarios();
  for (const char* socio : kSocios) {
    EXPECT_EQ(prueba::Cuenta(diarios, std::string("Nueva conexion (ip:") + socio + ")"), 2) << socio;
    EXPECT_EQ(prueba::Cuenta(diarios, std::string("Con ") + socio + ":"), 2) << socio;
  }
  EXPECT_THAT(diarios, Not(HasSubstr("ip:127.0.0.1")));
  EXPECT_THAT(diarios, Not(HasSubstr("Cabecera PROXY")));
  EXPECT_THAT(diarios, Not(HasSubstr("Con 127.0.0.1:")));

  // One gateway stops: once the balancer has seen it down, every call goes to the
  // other, and none is lost.
  ASSERT_TRUE(gw_[0].Senal(SIGTERM));
  ASSERT_TRUE(gw_[0].Espera().has_value()) << "the gateway did not stop";
  ASSERT_TRUE(prueba::EsperaHasta([&] { return Estado(Admin(), "g1").starts_with("DOWN"); }, kPlazo));
  const int antes = prueba::Cuenta(gw_[1].Diario(), "Des ");
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(Llama(kSocios[i % 3])) << "call " << i << " after the stop";
  EXPECT_TRUE(gw_[1].EsperaDiario("Des ", antes + 9));
}

// A gateway's share of its set-up phase is each partner's own, behind one balancer
// as before it: a partner that holds its share is refused beyond it, by its own
// address, while the other partners are served.
TEST_F(E2eBalanceadorTest, TheShareOfTheSetUpPhaseIsEachPartnersOwn) {
  // Four silent callers from one partner: one in each gateway's set-up phase, the
  // other two refused.
  std::vector<Socket> callados;
  for (int i = 0; i < 4; ++i) callados.push_back(ConectaDesde(kSocios[0], frontal_));
  const std::string rechazo = std::string("Bombing en Accept(") + kSocios[0] + "). Demasiadas conexiones de la IP";
  ASSERT_TRUE(prueba::EsperaHasta([&] { return prueba::Cuenta(Diarios(), rechazo) == 2; }, kPlazo)) << Diarios();
  int cerrados = 0;
  for (Socket& s : callados) cerrados += prueba::CerradoPorPar(s.fd(), kSilencio) ? 1 : 0;
  EXPECT_EQ(cerrados, 2);
  // The other partners are served by both gateways meanwhile.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(Llama(kSocios[1 + i % 2]));
  EXPECT_EQ(prueba::Cuenta(Diarios(), "Bombing en Accept"), 2);
}

}  // namespace
}  // namespace e2e
