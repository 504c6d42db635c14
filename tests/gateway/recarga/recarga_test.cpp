// Reload of a running gateway: the real program in a temporary directory, with the
// watcher looking every (scaled) minute, or asked by the operator (SIGHUP; on
// Windows the process's named reload event).  The same cases on both systems.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <string>
#include <thread>

#include "tests/support/pasarela.h"

namespace e2e {
namespace {

// A minute lasts one second; the 60-s set-up wait one second; a reload step 16 ms.
constexpr int kEscala = 60;

const std::string kDatos = DatosUsuario("A1234567B", "B7123456X", "APPLI1");

// One listener whose route leads to one host.
std::string SeccionA(uint16_t escucha, uint16_t host) { return Seccion(escucha, {Local(host)}); }

class RecargaTest : public ::testing::Test {
 protected:
  // The gateway listens on a() first of all; with `vigilante` false no watcher runs
  // (TCHECK_CFG unset): only the operator's reload applies a change.
  void Arranca(const std::string& cfg, bool vigilante = true) {
    Pasarela::Ajustes ajustes;
    ajustes.escala = kEscala;
    if (vigilante) ajustes.entorno["TCHECK_CFG"] = "1";
    ASSERT_TRUE(gw_.Arranca(cfg, ajustes));
    if (vigilante) {
      ASSERT_TRUE(EsperaNivel("[DetectaCambioCfgTh][1]")) << Nivel();
    }
  }

  uint16_t a() const { return gw_.puerto(); }

  // Rewrites the file with a modification time in the past: the operator's reload
  // reads it whatever its date, the watcher never.
  void Reescribe(const std::string& cfg) {
    gw_.dir().Escribe("mvlproxy.cfg", cfg);
    ASSERT_TRUE(prueba::PonFechaModificacion(gw_.dir() / "mvlproxy.cfg", 1000000000));
  }

  // Rewrites the file with a modification time later than any earlier one, so the
  // watcher sees it as newer whatever the file system's time resolution.
  void Cambia(const std::string& cfg) {
    gw_.dir().Escribe("mvlproxy.cfg", cfg);
    ASSERT_TRUE(prueba::PonFechaModificacion(gw_.dir() / "mvlproxy.cfg", time(nullptr) + (++cambios_) * 10));
  }

  std::string Nivel() { return gw_.Errores(); }
  std::string Diario() { return gw_.Diario(); }
  bool EsperaDiario(const std::string& t, Plazo p = 15s) { return gw_.EsperaDiario(t, 1, p); }
  bool EsperaNivel(const std::string& t, Plazo p = 15s) {
    return prueba::EsperaTexto(gw_.proceso().RutaErrores(), t, p);
  }

  Pasarela gw_;
  int cambios_ = 0;
};

TEST_F(RecargaTest, TouchedFileKeepsEveryListenerSocket) {
  uint16_t b = prueba::PuertoLibre(), h = prueba::PuertoLibre();
  std::string cfg = SeccionA(a(), h) + SeccionA(b, h);
  Arranca(cfg);
  Cambia(cfg);
  ASSERT_TRUE(EsperaDiario("Se aplican cambios en configuracion.")) << Nivel();
  ASSERT_TRUE(EsperaDiario("LISTEN [1]->[127.0.0.1:" + std::to_string(b) + "]"));
  std::string n = Nivel();
  EXPECT_NE(n.find("[AplicaCfg][listen 0][s="), std::string::npos) << n;
  EXPECT_NE(n.find("[AplicaCfg][listen 1][s="), std::string::npos) << n;
  EXPECT_EQ(n.find("[AplicaCfg][close"), std::string::npos) << n;
  EXPECT_NE(Diario().find("LISTEN [0]->[127.0.0.1:" + std::to_string(a()) + "]"), std::string::npos);
  // Both listeners still take calls.
  for (uint16_t p : {a(), b}) {
    Socket s(prueba::Conecta(p));
    EXPECT_TRUE(s.valido()) << p;
  }
}

TEST_F(RecargaTest, ChangedPortClosesOldListenerAndOpensNew) {
  uint16_t nuevo = prueba::PuertoLibre(), h = prueba::PuertoLibre();
  Arranca(SeccionA(a(), h));
  Cambia(SeccionA(nuevo, h));
  ASSERT_TRUE(EsperaDiario("LISTEN [127.0.0.1:" + std::to_string(nuevo) + "]")) << Nivel();
  ASSERT_TRUE(EsperaNivel("[AplicaCfg][close "));
  EXPECT_NE(Nivel().find("][127.0.0.1:" + std::to_string(a()) + "]."), std::string::npos) << Nivel();
  Socket s(prueba::ConectaCuando(nuevo, 5s));
  EXPECT_TRUE(s.valido());
  EXPECT_FALSE(Socket(prueba::Conecta(a())).valido()) << "the old listener must be closed";
}

TEST_F(RecargaTest, CallInRelayKeepsRelayingAcrossReload) {
  Oyente host;
  Arranca(SeccionA(a(), host.puerto()));
  Llamada l;
  ASSERT_TRUE(Llama(gw_, host, &l, kDatos));

  Cambia(SeccionA(a(), host.puerto()) + SeccionA(prueba::PuertoLibre(), host.puerto()));
  ASSERT_TRUE(EsperaDiario("Se aplican cambios en configuracion.")) << Nivel();

  const std::string ida = Rafaga(20000, 1), vuelta = Rafaga(7000, 2);
  ASSERT_TRUE(prueba::EnviaTodo(l.socio.fd(), ida));
  EXPECT_EQ(prueba::RecibeN(l.host.fd(), ida.size()), ida);
  ASSERT_TRUE(prueba::EnviaTodo(l.host.fd(), vuelta));
  EXPECT_EQ(prueba::RecibeN(l.socio.fd(), vuelta.size()), vuelta);
}

TEST_F(RecargaTest, BadFileIsRefusedAndReportedEachPeriodUntilFixed) {
  uint16_t h = prueba::PuertoLibre();
  Arranca(SeccionA(a(), h));
  Cambia("# no comments here\n" + SeccionA(a(), h));
  const std::string error = "error de formato en IP escucha.";
  ASSERT_TRUE(prueba::EsperaHasta([&] { return prueba::Cuenta(Nivel(), error) >= 2; }, 15s)) << Nivel();
  EXPECT_EQ(Diario().find("Se aplican cambios"), std::string::npos);
  EXPECT_TRUE(gw_.Conecta().valido()) << "the old configuration keeps serving";

  Cambia(SeccionA(a(), h));
  ASSERT_TRUE(EsperaDiario("Se aplican cambios en configuracion.")) << Nivel();
  int antes = prueba::Cuenta(Nivel(), error);
  // Two and a half (scaled) minutes more: the fixed file is not read again.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(prueba::Cuenta(Nivel(), error), antes);
}

TEST_F(RecargaTest, ReloadWhoseOnlyListenerCannotOpenStopsGateway) {
  uint16_t h = prueba::PuertoLibre();
  Oyente ocupado;  // the new port is already taken
  Arranca(SeccionA(a(), h));
  Cambia(SeccionA(ocupado.puerto(), h));
  auto fin = gw_.EsperaFin(15s);
  ASSERT_TRUE(fin.has_value()) << Nivel();
  EXPECT_EQ(*fin, prueba::kSalidaMenosUno);
  EXPECT_NE(Diario().find("Tabla de descriptores vacia!."), std::string::npos) << Diario();
  EXPECT_NE(Diario().find("error en bind()"), std::string::npos) << Diario();
}

// A reload never waits for calls in their set-up phase: it applies at once, and a call
// that started before it finishes with the configuration it started with.  Here a
// host's request, trickled one byte at a time, is admitted by the old configuration,
// in which its address is a route's host, while a request that starts after the
// reload is refused by the new one.
TEST_F(RecargaTest, ACallInItsSetUpPhaseKeepsItsConfigurationAndTheApplyDoesNotWait) {
  uint16_t h = prueba::PuertoLibre();
  Oyente fuera;
  auto seccion = [&](const char* host) {
    return "[127.0.0.1:" + std::to_string(a()) + "]\nip morvale = " + host + ":" + std::to_string(h) + "\n[]\n";
  };
  Arranca(seccion("127.0.0.2"));
  const std::string peticion = Peticion(kDatos, "127.0.0.1", fuera.puerto());
  Socket lento = ConectaDesde("127.0.0.2", a());
  ASSERT_TRUE(lento.valido());
  // Each byte comes well within the (scaled) wait for the next piece; the last one
  // only when the test lets it go.
  std::atomic<bool> suelta{false};
  std::atomic<bool> retenido{false};
  std::thread goteo([&] {
    for (size_t i = 0; i + 1 < peticion.size(); ++i) {
      prueba::EnviaTodo(lento.fd(), peticion.substr(i, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      if (suelta) {
        prueba::EnviaTodo(lento.fd(), peticion.substr(i + 1));
        return;
      }
    }
    retenido = true;  // ran out of bytes before the reload: the test cannot tell
    prueba::EnviaTodo(lento.fd(), peticion.substr(peticion.size() - 1));
  });
  Cambia(seccion("127.0.0.1"));
  const bool aplicado = EsperaDiario("Se aplican cambios en configuracion.");
  suelta = true;
  goteo.join();
  ASSERT_TRUE(aplicado) << Nivel();
  ASSERT_FALSE(retenido) << "the reload came after the whole request";
  EXPECT_NE(Nivel().find("[ProxyTh][AplicarConfiguracion][espera=0]"), std::string::npos) << Nivel();
  // The slow request is judged by the configuration it started with: admitted.
  Socket destino = fuera.Acepta();
  ASSERT_TRUE(destino.valido()) << Diario();
  EXPECT_EQ(prueba::RecibeN(destino.fd(), 20), kDatos);
  // A request that starts now is judged by the new one: refused.
  Socket nuevo = ConectaDesde("127.0.0.2", a());
  ASSERT_TRUE(nuevo.valido());
  ASSERT_TRUE(prueba::EnviaTodo(nuevo.fd(), peticion));
  EXPECT_EQ(prueba::RecibeN(nuevo.fd(), 12).substr(0, 4), Liberacion(7).substr(0, 4));
  EXPECT_TRUE(EsperaDiario("Host no permitido: IP(127.0.0.2)")) << Diario();
}

// Calls come one after another without pause while the file changes: the change
// applies at once, and every call of the stream, before, across and after it, is
// relayed whole.
TEST_F(RecargaTest, AReloadUnderSteadyLoadAppliesAtOnceAndDropsNoCall) {
  uint16_t b = prueba::PuertoLibre();
  Oyente escuchaHost;
  Arranca(SeccionA(a(), escuchaHost.puerto()));
  std::atomic<bool> termina{false};
  std::atomic<int> hechas{0}, fallidas{0};
  // The host side: accepts each call, takes its record and echoes what follows.
  std::thread host([&] {
    while (!termina) {
      Socket s = escuchaHost.Acepta(500ms);
      if (!s.valido()) continue;
      std::string r = prueba::RecibeN(s.fd(), 112 + 5, 5s);
      if (r.size() == 117) prueba::EnviaTodo(s.fd(), r.substr(112));
    }
  });
  std::thread llamadas([&] {
    while (!termina) {
      Socket s(prueba::ConectaCuando(a(), 5s));
      bool ok = s.valido() && prueba::EnviaTodo(s.fd(), kDatos + "hello") && prueba::RecibeN(s.fd(), 5, 5s) == "hello";
      (ok ? hechas : fallidas)++;
    }
  });
  ASSERT_TRUE(prueba::EsperaHasta([&] { return hechas > 20; }, 15s));
  Cambia(SeccionA(a(), escuchaHost.puerto()) + SeccionA(b, escuchaHost.puerto()));
  const bool aplicado = EsperaDiario("LISTEN [127.0.0.1:" + std::to_string(b) + "]");
  const int antes = hechas;
  const bool siguen = prueba::EsperaHasta([&] { return hechas > antes + 20; }, 15s);
  termina = true;
  llamadas.join();
  host.join();
  ASSERT_TRUE(aplicado) << Nivel();
  EXPECT_TRUE(siguen);
  EXPECT_EQ(fallidas.load(), 0) << hechas.load() << " calls went whole";
  EXPECT_NE(Nivel().find("[ProxyTh][AplicarConfiguracion][espera=0]"), std::string::npos);
}

TEST_F(RecargaTest, ElevenAllowedHostsAfterReloadLeaveTen) {
  uint16_t h = prueba::PuertoLibre();
  Arranca(SeccionA(a(), h));
  std::string ips;
  for (int i = 1; i <= 11; ++i) ips += "10.0.0." + std::to_string(i) + "\n";
  gw_.dir().Escribe("ipPermitidas.cfg", ips);
  Cambia(SeccionA(a(), h));
  ASSERT_TRUE(EsperaDiario("Configuradas 11 IPs permitidas (MAX=10). Se ignora el resto")) << Diario();
  ASSERT_TRUE(EsperaNivel("[AplicaCfg][Ips Permitidas=10]")) << Nivel();
}

// The operator's reload without a watcher: the new listener opens at once, the call
// in relay goes on.
TEST_F(RecargaTest, AnOperatorsReloadAddsAListenerAndKeepsACallInRelay) {
  uint16_t b = prueba::PuertoLibre();
  Oyente host;
  Arranca(SeccionA(a(), host.puerto()), /*vigilante=*/false);
  Llamada l;
  ASSERT_TRUE(Llama(gw_, host, &l, kDatos));

  Reescribe(SeccionA(a(), host.puerto()) + SeccionA(b, host.puerto()));
  ASSERT_TRUE(gw_.Recarga());
  ASSERT_TRUE(EsperaDiario("LISTEN [127.0.0.1:" + std::to_string(b) + "]")) << Nivel();
  EXPECT_NE(Diario().find("LISTEN [0]->[127.0.0.1:" + std::to_string(a()) + "]"), std::string::npos) << Diario();
  EXPECT_NE(Nivel().find("[SIGHUP]: se relee la configuracion"), std::string::npos);
  EXPECT_TRUE(Socket(prueba::Conecta(b)).valido());

  const std::string ida(30000, 'i'), vuelta(9000, 'v');
  ASSERT_TRUE(prueba::EnviaTodo(l.socio.fd(), ida));
  EXPECT_EQ(prueba::RecibeN(l.host.fd(), ida.size()), ida);
  ASSERT_TRUE(prueba::EnviaTodo(l.host.fd(), vuelta));
  EXPECT_EQ(prueba::RecibeN(l.socio.fd(), vuelta.size()), vuelta);
  EXPECT_TRUE(gw_.proceso().Vivo());
}

// A file the check refuses on the operator's reload: logged as the watcher logs it,
// nothing applied, the running listener serves on; once fixed, the next reload
// applies it.
TEST_F(RecargaTest, AnOperatorsReloadWithABadFileKeepsTheRunningConfiguration) {
  uint16_t b = prueba::PuertoLibre(), h = prueba::PuertoLibre();
  Arranca(SeccionA(a(), h), /*vigilante=*/false);
  Reescribe(SeccionA(b, h) + "# no comments here\n");
  ASSERT_TRUE(gw_.Recarga());
  ASSERT_TRUE(EsperaNivel("[CFG][mvlproxy.cfg][ln 4]:error de formato en IP escucha.")) << Nivel();
  EXPECT_EQ(Diario().find("Se aplican cambios"), std::string::npos);
  EXPECT_TRUE(gw_.proceso().Vivo());
  EXPECT_TRUE(gw_.Conecta().valido()) << "the running listener must stay";
  EXPECT_FALSE(Socket(prueba::Conecta(b)).valido()) << "nothing of the refused file may open";

  Reescribe(SeccionA(b, h));
  ASSERT_TRUE(gw_.Recarga());
  ASSERT_TRUE(EsperaDiario("Se aplican cambios en configuracion.")) << Nivel();
  EXPECT_TRUE(Socket(prueba::ConectaCuando(b, 5s)).valido());
}

}  // namespace
}  // namespace e2e
