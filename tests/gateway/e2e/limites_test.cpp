// The gateway's limits: callers in their set-up phase (flood rule), calls in relay,
// descriptors of the process; and nothing left behind once calls are over.
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "tests/support/pasarela.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;

const std::string kDatos = DatosUsuario("A1234567B", "B7123456X", "APPLI1");

// The descriptor limit of this process, raised as far as allowed; the calls of these
// tests hold two sockets each on our side too.  Windows's sockets are handles, of
// which a process may hold millions.
long long AmpliaDescriptores() {
#ifdef _WIN32
  return 1 << 24;
#else
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  getrlimit(RLIMIT_NOFILE, &lim);
  return static_cast<long long>(lim.rlim_cur);
#endif
}

// True when none of the sockets has anything to read (nor has been closed) now.
bool Callados(const std::vector<Socket>& socks) {
  for (const Socket& s : socks)
    if (!prueba::RecibeN(s.fd(), 1, 0ms).empty() || prueba::CerradoPorPar(s.fd(), 0ms)) return false;
  return true;
}

// Silent callers spread over loopback addresses, ten from each of 127.0.0.1,
// 127.0.0.2, ...: no address goes beyond its own share of the set-up phase.
std::vector<Socket> CalladosRepartidos(const Pasarela& gw, int n) {
  std::vector<Socket> callados;
  for (int i = 0; i < n; ++i) {
    callados.push_back(ConectaDesde("127.0.0." + std::to_string(1 + i / 10), gw.puerto()));
    if (!callados.back().valido()) break;
  }
  return callados;
}

TEST(E2eLimitesTest, TheFortyFirstCallerInTheSetUpPhaseIsClosedWithoutAWord) {
  Pasarela gw;
  Oyente host;
  Pasarela::Ajustes a;
  a.escala = 2;  // the forty wait 30 s for their record: far longer than the test
  ASSERT_TRUE(gw.Arranca(Seccion(gw.puerto(), {Local(host.puerto())}), a));
  const int fdsBase = gw.proceso().Descriptores();

  std::vector<Socket> callados = CalladosRepartidos(gw, 40);
  ASSERT_EQ(callados.size(), 40u);
  // Accepted in order: each of the forty is counted before the next is accepted.
  Socket ultimo = ConectaDesde("127.0.0.5", gw.puerto());
  EXPECT_TRUE(prueba::CerradoPorPar(ultimo.fd(), kPlazo));
  EXPECT_TRUE(gw.EsperaDiario("Bombing en Accept(127.0.0.5). No se acepta"));
  EXPECT_EQ(prueba::Cuenta(gw.Diario(), "Bombing en Accept"), 1);
  EXPECT_TRUE(Callados(callados)) << "the forty stay in their set-up phase";

  // Once they are gone, callers are served again.
  callados.clear();
  ASSERT_TRUE(prueba::EsperaHasta([&] { return gw.proceso().Descriptores() <= fdsBase; }, kPlazo));
  Llamada l;
  EXPECT_TRUE(Llama(gw, host, &l, kDatos));
}

// One address that opens silent connections without end never takes the whole set-up
// phase: beyond its share its callers are refused, and every other address is served.
TEST(E2eLimitesTest, SilentCallersFromOneAddressNeverLockOutAnother) {
  Pasarela gw;
  Oyente host;
  Pasarela::Ajustes a;
  a.escala = 2;
  ASSERT_TRUE(gw.Arranca(Seccion(gw.puerto(), {Local(host.puerto())}), a));
  std::vector<Socket> callados;
  for (int i = 0; i < 41; ++i) callados.push_back(ConectaDesde("127.0.0.9", gw.puerto()));
  // The eleventh and later are closed at once, without a word.
  ASSERT_TRUE(prueba::EsperaHasta(
      [&] { return prueba::Cuenta(gw.Diario(), "Bombing en Accept(127.0.0.9). Demasiadas conexiones de la IP") == 31; },
      kPlazo))
      << gw.Diario();
  for (std::size_t i = 10; i < callados.size(); ++i) {
    EXPECT_TRUE(prueba::CerradoPorPar(callados[i].fd(), kPlazo)) << i;
  }
  EXPECT_TRUE(Callados(std::vector<Socket>(std::make_move_iterator(callados.begin()),
                                           std::make_move_iterator(callados.begin() + 10))))
      << "the first ten keep their place";
  EXPECT_EQ(prueba::Cuenta(gw.Diario(), "Bombing en Accept(127.0.0.9). No se acepta"), 0);
  // A partner at another address is served meanwhile.
  Socket socio = ConectaDesde("127.0.0.10", gw.puerto());
  ASSERT_TRUE(prueba::EnviaTodo(socio.fd(), kDatos));
  Socket h = host.Acepta();
  ASSERT_TRUE(h.valido());
  EXPECT_EQ(prueba::RecibeN(h.fd(), 112, kPlazo).size(), 112u);
}

TEST(E2eLimitesTest, BeyondFiveHundredCallsInRelayTheNextCallerGetsRelease11) {
  if (AmpliaDescriptores() < 1200) GTEST_SKIP() << "this process may not hold the 1000 sockets of 500 calls";
  Pasarela gw;
  Oyente host;
  Pasarela::Ajustes a;
  // Started under a soft limit that 501 calls (two sockets each) exceed: the gateway
  // raises it to the hard limit itself.
  a.limiteDescriptores = 1000;
  a.soloLimiteBlando = true;
  ASSERT_TRUE(gw.Arranca(Seccion(gw.puerto(), {Local(host.puerto())}), a));
  const int hilosBase = gw.proceso().Hilos();
  std::vector<Llamada> llamadas(501);
  // The 501st is accepted: 500 in relay are not above the limit.
  for (Llamada& l : llamadas) ASSERT_TRUE(Llama(gw, host, &l, kDatos));
  ASSERT_TRUE(gw.EsperaDiario(" T:501 (Loc:"));
  EXPECT_EQ(gw.proceso().Hilos(), hilosBase) << "held calls take no thread of their own";

  Socket rechazado = gw.Conecta();
  EXPECT_EQ(prueba::RecibeHastaCierre(rechazado.fd(), kPlazo), Liberacion(11));
  EXPECT_THAT(gw.Diario(), HasSubstr("Demasiadas conexiones:MAX_SOCKETS_CONNECT"));
  EXPECT_TRUE(host.SinPendientes());

  // One call ends: 500 in relay, and the next caller is served.
  llamadas.front().socio.cierra();
  EXPECT_EQ(prueba::RecibeHastaCierre(llamadas.front().host.fd(), kPlazo), Liberacion(5));
  ASSERT_TRUE(gw.EsperaDiario(" T:500 (Loc:"));
  Llamada otra;
  EXPECT_TRUE(Llama(gw, host, &otra, kDatos));
}

// The limits are settings: a gateway told to hold two calls in relay and three in
// their set-up phase refuses the next caller of each kind as it refuses beyond the
// defaults.
TEST(E2eLimitesTest, TheLimitsFollowTheirSettings) {
  Pasarela gw;
  Oyente host;
  Pasarela::Ajustes a;
  a.escala = 2;
  a.entorno["MVL_MAX_RELAY"] = "2";
  a.entorno["MVL_MAX_SETUP"] = "3";
  ASSERT_TRUE(gw.Arranca(Seccion(gw.puerto(), {Local(host.puerto())}), a));
  // Three in relay (not above two until the third is counted), then release 11.
  std::vector<Llamada> llamadas(3);
  for (Llamada& l : llamadas) ASSERT_TRUE(Llama(gw, host, &l, kDatos));
  ASSERT_TRUE(gw.EsperaDiario(" T:3 (Loc:"));
  Socket rechazado = gw.Conecta();
  EXPECT_EQ(prueba::RecibeHastaCierre(rechazado.fd(), kPlazo), Liberacion(11));
  llamadas.clear();
  ASSERT_TRUE(gw.EsperaDiario(" T:0 (Loc:"));
  // Three silent callers in set-up, from three addresses; the fourth is refused.
  std::vector<Socket> callados;
  for (int i = 1; i <= 3; ++i) callados.push_back(ConectaDesde("127.0.0." + std::to_string(i), gw.puerto()));
  Socket cuarto = ConectaDesde("127.0.0.4", gw.puerto());
  EXPECT_TRUE(prueba::CerradoPorPar(cuarto.fd(), kPlazo));
  EXPECT_TRUE(gw.EsperaDiario("Bombing en Accept(127.0.0.4). No se acepta"));
  EXPECT_TRUE(Callados(callados));
}

// Out of descriptors, accept() fails while the caller waits in the backlog: the
// gateway takes it off and closes it instead of spinning on a listener that stays
// ready, and serves calls again once descriptors are free.
TEST(E2eLimitesTest, OutOfDescriptorsCallersAreClosedAndServiceComesBack) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no descriptor limit to lower for the gateway: its sockets are kernel handles";
#endif
  Pasarela gw;
  Oyente host;
  Pasarela::Ajustes a;
  a.escala = 1;  // accepted callers wait their full minute: only refusals close early
  a.limiteDescriptores = 32;
  // Every caller comes from one address here: only the descriptors may refuse them.
  a.entorno["MVL_MAX_SETUP_PER_IP"] = "0";
  ASSERT_TRUE(gw.Arranca(Seccion(gw.puerto(), {Local(host.puerto())}), a));
  // One whole call first, with a byte each way once it relays.  Sanitizer runtimes
  // check some memory through a pipe the first time they meet a type, which fails
  // when descriptors are out; after this call they know every type a call on an event
  // loop uses, whichever back end tells it of its sockets.
  {
    Llamada l;
    ASSERT_TRUE(Llama(gw, host, &l, kDatos));
    ASSERT_TRUE(prueba::EnviaTodo(l.socio.fd(), "x"));
    ASSERT_EQ(prueba::RecibeN(l.host.fd(), 1, kPlazo), "x");
    ASSERT_TRUE(prueba::EnviaTodo(l.host.fd(), "y"));
    ASSERT_EQ(prueba::RecibeN(l.socio.fd(), 1, kPlazo), "y");
  }
  ASSERT_TRUE(gw.EsperaDiario(" T:0 (Loc:"));
  const int fdsBase = gw.proceso().Descriptores();
  // Fewer than 32 fit, and fewer than the 40 of the flood rule.
  std::vector<Socket> callados;
  for (int i = 0; i < 39; ++i) {
    callados.push_back(gw.Conecta());
    ASSERT_TRUE(callados.back().valido());
  }
  EXPECT_TRUE(prueba::EsperaHasta(
      [&] {
        for (const Socket& s : callados)
          if (prueba::CerradoPorPar(s.fd(), 0ms)) return true;
        return false;
      },
      kPlazo))
      << "no caller beyond the descriptor limit was closed";
  callados.clear();
  ASSERT_TRUE(prueba::EsperaHasta([&] { return gw.proceso().Descriptores() <= fdsBase; }, kPlazo));
  Llamada l;
  EXPECT_TRUE(Llama(gw, host, &l, kDatos));
}

// A few hundred calls that end in every way a call can end, then the gateway holds
// the descriptors and threads it held before them.
class E2eSinRestosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Pasarela::Ajustes a;
    a.escala = 60;
    a.ipPermitidas = "127.0.0.7\n";
    ASSERT_TRUE(gw_.Arranca(Seccion(gw_.puerto(), {Local(host_.puerto())}, "entidad = A0000000:Y9999999\n"), a));
  }

  // Each ending: runs one call to its end as the far sides see it.
  std::vector<std::pair<const char*, std::function<void()>>> Finales() {
    auto relay = [this](const std::function<void(Llamada&)>& fin) {
      Llamada l;
      ASSERT_TRUE(Llama(gw_, host_, &l, kDatos));
      fin(l);
    };
    auto primer = [this](const std::string& envia, const std::string& recibe) {
      Socket s = gw_.Conecta();
      ASSERT_TRUE(prueba::EnviaTodo(s.fd(), envia));
      EXPECT_EQ(prueba::RecibeHastaCierre(s.fd(), kPlazo), recibe);
    };
    auto peticion = [this](const char* origen, std::string p, int codigo) {
      Socket h = ConectaDesde(origen, gw_.puerto());
      ASSERT_TRUE(prueba::EnviaTodo(h.fd(), p));
      EXPECT_EQ(prueba::RecibeHastaCierre(h.fd(), kPlazo), Liberacion(codigo));
    };
    std::string nifMalo = kDatos;
    nifMalo[3] = 0x0A;
    std::string otroTamano = kDatos + "Z";
    otroTamano[0] = 0x14;
    std::string tipoMalo = Peticion(kDatos, "127.0.0.1", destino_.puerto());
    tipoMalo[1] = static_cast<char>(0xA4);
    return {
        {"partner closes", [=, this] { relay([](Llamada& l) {
           l.socio.cierra();
           EXPECT_EQ(prueba::RecibeHastaCierre(l.host.fd(), kPlazo), Liberacion(5));
         }); }},
        {"partner resets", [=, this] { relay([](Llamada& l) {
           Resetea(l.socio);
           EXPECT_EQ(prueba::RecibeHastaCierre(l.host.fd(), kPlazo), Liberacion(6));
         }); }},
        {"host closes", [=, this] { relay([](Llamada& l) {
           l.host.cierra();
           EXPECT_EQ(prueba::RecibeHastaCierre(l.socio.fd(), kPlazo), "");
         }); }},
        {"invalid user data", [=, this] { primer(nifMalo, ""); }},
        {"version 3", [=, this] { primer("\x13\xA3", ""); }},
        {"other size", [=, this] { primer(otroTamano, ""); }},
        {"no route", [=, this] { primer(DatosUsuario("Z1234567B", "B7123456X", "APPLI1"), ""); }},
        {"reset before the record", [this] {
           Socket s = gw_.Conecta();
           ASSERT_TRUE(prueba::EnviaTodo(s.fd(), "\x13"));
           Resetea(s);
         }},
        {"host request relayed", [this] {
           Socket h = ConectaDesde("127.0.0.7", gw_.puerto());
           ASSERT_TRUE(prueba::EnviaTodo(h.fd(), Peticion(kDatos, "127.0.0.1", destino_.puerto())));
           Socket fuera = destino_.Acepta();
           ASSERT_TRUE(fuera.valido());
           EXPECT_EQ(prueba::RecibeN(fuera.fd(), 20, kPlazo), kDatos);
           fuera.cierra();
           EXPECT_EQ(prueba::RecibeHastaCierre(h.fd(), kPlazo), Liberacion(5));
         }},
        {"host not allowed", [=, this] { peticion("127.0.0.5", Peticion(kDatos, "127.0.0.1", destino_.puerto()), 7); }},
        {"host record invalid", [=, this] { peticion("127.0.0.7", tipoMalo, 8); }},
        {"destination refuses", [=, this] { peticion("127.0.0.7", Peticion(kDatos, "127.0.0.1", prueba::PuertoLibre()), 2); }},
        {"destination unknown", [=, this] { peticion("127.0.0.7", Peticion(kDatos, "nosuchhost.invalid", 1), 13); }},
    };
  }

  Oyente host_;
  Oyente destino_;
  Pasarela gw_;
};

TEST_F(E2eSinRestosTest, NoDescriptorOrThreadOutlivesItsCall) {
  const auto finales = Finales();
  const int fdsBase = gw_.proceso().Descriptores();
  const int hilosBase = gw_.proceso().Hilos();

  constexpr int kRondas = 25;
  for (int r = 0; r < kRondas; ++r) {
    for (const auto& [motivo, final] : finales) {
      SCOPED_TRACE(motivo);
      final();
      if (HasFailure()) return;
    }
  }
  // Silent callers: they time out with release 1, or, beyond forty in their set-up
  // phase at once, are refused at once (how many of each depends on the machine's
  // pace against the one-second wait; the flood rule itself is tested above).
  std::vector<Socket> callados;
  for (int i = 0; i < 45; ++i) callados.push_back(gw_.Conecta());
  for (Socket& s : callados) {
    const std::string recibido = prueba::RecibeHastaCierre(s.fd(), kPlazo);
    EXPECT_TRUE(recibido == Liberacion(1) || recibido.empty());
  }
  EXPECT_TRUE(gw_.EsperaDiario("por TimeOut"));
  EXPECT_TRUE(prueba::EsperaHasta(
      [&] { return gw_.proceso().Descriptores() == fdsBase && gw_.proceso().Hilos() == hilosBase; }, kPlazo))
      << "descriptors " << gw_.proceso().Descriptores() << " (were " << fdsBase << "), threads "
      << gw_.proceso().Hilos() << " (were " << hilosBase << ")";
}

}  // namespace
}  // namespace e2e
