// Reload of a running gateway: the real program in a temporary directory, with the
// watcher looking every (scaled) minute.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <string>

#include "gateway/datosusuario.h"
#include "tests/support/pasarela.h"
#include "tests/support/proceso.h"
#include "tests/support/red.h"

using namespace prueba;

namespace {

// A minute lasts one second; the 60-s set-up wait one second; a reload step 16 ms.
constexpr const char* kEscala = "60";

// One listener whose route leads to one host.
std::string Seccion(uint16_t escucha, uint16_t host) { return e2e::Seccion(escucha, {e2e::Local(host)}); }

// A valid partner's user data record.
std::string RegistroSocio() {
  const unsigned char du[20] = {0x13, 0xA4, 'A', 0x01, 0x23, 0x45, 0x67, 'Z', 'B', 0x07,
                                0x65, 0x43, 0x21, 'Y', 'A', 'P', 'L', '0', '0', '1'};
  return std::string(reinterpret_cast<const char*>(du), sizeof du);
}

// A host's request to call 127.0.0.1:`puerto` out, with the partner's user data.
std::string PeticionHost(uint16_t puerto) {
  std::string r(112, '\0');
  r[0] = 0x6F;
  r[1] = 0x0B;
  r[3] = 0x14;
  r.replace(4, 20, RegistroSocio());
  r[39] = static_cast<char>(0xFF);
  r[40] = static_cast<char>(puerto >> 8);
  r[41] = static_cast<char>(puerto & 0xFF);
  r[42] = 127;
  r[45] = 1;
  return r;
}

class RecargaTest : public ::testing::Test {
 protected:
  // With `vigilante` false no watcher runs (TCHECK_CFG unset): only SIGHUP reloads.
  void Arranca(const std::string& cfg, bool vigilante = true) {
    dir_.Escribe("mvlproxy.cfg", cfg);
    Proceso::Opciones op;
    op.dir = dir_.ruta();
    op.entorno = {{"MVL_DBGL", "2"}, {"MVL_TIMESCALE", kEscala}, {"CHECK_DNS", "0"}};
    if (vigilante) op.entorno["TCHECK_CFG"] = "1";
    op.quitar = {"HOST_ACT", "MVL_METRICS"};
    if (!vigilante) op.quitar.push_back("TCHECK_CFG");
    op.etiqueta = "mvlproxy";
    gw_ = std::make_unique<Proceso>(Programa("mvlproxy"), std::vector<std::string>{}, op);
    if (vigilante) {
      ASSERT_TRUE(EsperaTexto(dir_ / "mvlproxy.err", "[DetectaCambioCfgTh][1]")) << gw_->Errores();
    } else {
      ASSERT_TRUE(EsperaTexto(dir_ / "mvlproxy.err", "[Entornos ")) << gw_->Errores();
    }
  }

  // Rewrites the file with a modification time in the past: a SIGHUP reads it
  // whatever its date.
  void Reescribe(const std::string& cfg) {
    dir_.Escribe("mvlproxy.cfg", cfg);
    struct timespec t[2];
    t[0].tv_sec = t[1].tv_sec = 1000000000;
    t[0].tv_nsec = t[1].tv_nsec = 0;
    ASSERT_EQ(utimensat(AT_FDCWD, (dir_ / "mvlproxy.cfg").c_str(), t, 0), 0);
  }

  // Rewrites the file with a modification time later than any earlier one, so the
  // watcher sees it as newer whatever the file system's time resolution.
  void Cambia(const std::string& cfg) {
    dir_.Escribe("mvlproxy.cfg", cfg);
    struct timespec t[2];
    t[0].tv_sec = t[1].tv_sec = time(nullptr) + (++cambios_) * 10;
    t[0].tv_nsec = t[1].tv_nsec = 0;
    ASSERT_EQ(utimensat(AT_FDCWD, (dir_ / "mvlproxy.cfg").c_str(), t, 0), 0);
  }

  // A partner's call on listener `a` up to the moment the host has read its record.
  static void LlamadaEnRelay(uint16_t a, int escuchaHost, int* socio, int* host) {
    *socio = ConectaCuando(a);
    ASSERT_GE(*socio, 0);
    ASSERT_TRUE(EnviaTodo(*socio, RegistroSocio()));
    *host = Acepta(escuchaHost);
    ASSERT_GE(*host, 0);
    ASSERT_EQ(RecibeN(*host, 112).size(), 112u);
  }

  std::string Nivel() { return gw_->Errores(); }
  std::string Diario() { return dir_.Lee("log.txt"); }
  bool EsperaDiario(const std::string& t, Plazo p = 15s) { return EsperaTexto(dir_ / "log.txt", t, p); }
  bool EsperaNivel(const std::string& t, Plazo p = 15s) { return EsperaTexto(gw_->RutaErrores(), t, p); }

  void TearDown() override {
    if (gw_) {
      gw_->Senal(SIGTERM);
      gw_->Espera(5s);
    }
  }

  DirTemporal dir_;
  std::unique_ptr<Proceso> gw_;
  int cambios_ = 0;
};

}  // namespace

TEST_F(RecargaTest, TouchedFileKeepsEveryListenerSocket) {
  uint16_t a = PuertoLibre(), b = PuertoLibre(), h = PuertoLibre();
  std::string cfg = Seccion(a, h) + Seccion(b, h);
  Arranca(cfg);
  Cambia(cfg);
  ASSERT_TRUE(EsperaDiario("Se aplican cambios en configuracion.")) << Nivel();
  ASSERT_TRUE(EsperaDiario("LISTEN [1]->[127.0.0.1:" + std::to_string(b) + "]"));
  std::string n = Nivel();
  EXPECT_NE(n.find("[AplicaCfg][listen 0][s="), std::string::npos) << n;
  EXPECT_NE(n.find("[AplicaCfg][listen 1][s="), std::string::npos) << n;
  EXPECT_EQ(n.find("[AplicaCfg][close"), std::string::npos) << n;
  EXPECT_NE(Diario().find("LISTEN [0]->[127.0.0.1:" + std::to_string(a) + "]"), std::string::npos);
  // Both listeners still take calls.
  for (uint16_t p : {a, b}) {
    int s = Conecta(p);
    EXPECT_GE(s, 0) << p;
    close(s);
  }
}

TEST_F(RecargaTest, ChangedPortClosesOldListenerAndOpensNew) {
  uint16_t a = PuertoLibre(), nuevo = PuertoLibre(), h = PuertoLibre();
  Arranca(Seccion(a, h));
  Cambia(Seccion(nuevo, h));
  ASSERT_TRUE(EsperaDiario("LISTEN [127.0.0.1:" + std::to_string(nuevo) + "]")) << Nivel();
  ASSERT_TRUE(EsperaNivel("[AplicaCfg][close "));
  EXPECT_NE(Nivel().find("][127.0.0.1:" + std::to_string(a) + "]."), std::string::npos) << Nivel();
  int s = ConectaCuando(nuevo, 5s);
  EXPECT_GE(s, 0);
  close(s);
  EXPECT_LT(Conecta(a), 0) << "the old listener must be closed";
}

TEST_F(RecargaTest, CallInRelayKeepsRelayingAcrossReload) {
  uint16_t a = PuertoLibre(), h = 0;
  int escuchaHost = Escucha(&h);
  Arranca(Seccion(a, h));
  int socio = -1, host = -1;
  ASSERT_NO_FATAL_FAILURE(LlamadaEnRelay(a, escuchaHost, &socio, &host));

  Cambia(Seccion(a, h) + Seccion(PuertoLibre(), h));
  ASSERT_TRUE(EsperaDiario("Se aplican cambios en configuracion.")) << Nivel();

  std::string ida(20000, '\0'), vuelta(7000, '\0');
  for (size_t i = 0; i < ida.size(); ++i) ida[i] = static_cast<char>(i * 7);
  for (size_t i = 0; i < vuelta.size(); ++i) vuelta[i] = static_cast<char>(i * 13 + 1);
  ASSERT_TRUE(EnviaTodo(socio, ida));
  EXPECT_EQ(RecibeN(host, ida.size()), ida);
  ASSERT_TRUE(EnviaTodo(host, vuelta));
  EXPECT_EQ(RecibeN(socio, vuelta.size()), vuelta);
  close(socio);
  close(host);
  close(escuchaHost);
}

TEST_F(RecargaTest, BadFileIsRefusedAndReportedEachPeriodUntilFixed) {
  uint16_t a = PuertoLibre(), h = PuertoLibre();
  Arranca(Seccion(a, h));
  Cambia("# no comments here\n" + Seccion(a, h));
  const std::string error = "error de formato en IP escucha.";
  ASSERT_TRUE(EsperaHasta([&] { return Cuenta(Nivel(), error) >= 2; }, 15s)) << Nivel();
  EXPECT_EQ(Diario().find("Se aplican cambios"), std::string::npos);
  int s = Conecta(a);  // the old configuration keeps serving
  EXPECT_GE(s, 0);
  close(s);

  Cambia(Seccion(a, h));
  ASSERT_TRUE(EsperaDiario("Se aplican cambios en configuracion.")) << Nivel();
  int antes = Cuenta(Nivel(), error);
  // Two and a half (scaled) minutes more: the fixed file is not read again.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(Cuenta(Nivel(), error), antes);
}

TEST_F(RecargaTest, ReloadWhoseOnlyListenerCannotOpenStopsGateway) {
  uint16_t a = PuertoLibre(), h = PuertoLibre(), ocupado = 0;
  int bloqueo = Escucha(&ocupado);  // the new port is already taken
  Arranca(Seccion(a, h));
  Cambia(Seccion(ocupado, h));
  auto fin = gw_->Espera(15s);
  ASSERT_TRUE(fin.has_value()) << Nivel();
  EXPECT_EQ(*fin, 255);
  EXPECT_NE(Diario().find("Tabla de descriptores vacia!."), std::string::npos) << Diario();
  EXPECT_NE(Diario().find("error en bind()"), std::string::npos) << Diario();
  close(bloqueo);
}

// A reload never waits for calls in their set-up phase: it applies at once, and a call
// that started before it finishes with the configuration it started with.  Here a
// host's request, trickled one byte at a time, is admitted by the old configuration,
// in which its address is a route's host, while a request that starts after the
// reload is refused by the new one.
TEST_F(RecargaTest, ACallInItsSetUpPhaseKeepsItsConfigurationAndTheApplyDoesNotWait) {
  uint16_t a = PuertoLibre(), h = PuertoLibre(), fuera = 0;
  int escuchaFuera = Escucha(&fuera);
  auto seccion = [&](const char* host) {
    return "[127.0.0.1:" + std::to_string(a) + "]\nip morvale = " + host + ":" + std::to_string(h) + "\n[]\n";
  };
  Arranca(seccion("127.0.0.2"));
  const std::string peticion = PeticionHost(fuera);
  int lento = Conecta(a, {.origen = "127.0.0.2"});
  ASSERT_GE(lento, 0);
  // Each byte comes well within the (scaled) wait for the next piece; the last one
  // only when the test lets it go.
  std::atomic<bool> suelta{false};
  std::atomic<bool> retenido{false};
  std::thread goteo([&] {
    for (size_t i = 0; i + 1 < peticion.size(); ++i) {
      EnviaTodo(lento, peticion.substr(i, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      if (suelta) {
        EnviaTodo(lento, peticion.substr(i + 1));
        return;
      }
    }
    retenido = true;  // ran out of bytes before the reload: the test cannot tell
    EnviaTodo(lento, peticion.substr(peticion.size() - 1));
  });
  Cambia(seccion("127.0.0.1"));
  const bool aplicado = EsperaDiario("Se aplican cambios en configuracion.");
  suelta = true;
  goteo.join();
  ASSERT_TRUE(aplicado) << Nivel();
  ASSERT_FALSE(retenido) << "the reload came after the whole request";
  EXPECT_NE(Nivel().find("[ProxyTh][AplicarConfiguracion][espera=0]"), std::string::npos) << Nivel();
  // The slow request is judged by the configuration it started with: admitted.
  int destino = Acepta(escuchaFuera);
  ASSERT_GE(destino, 0) << Diario();
  EXPECT_EQ(RecibeN(destino, 20), peticion.substr(4, 20));
  close(destino);
  close(lento);
  // A request that starts now is judged by the new one: refused.
  int nuevo = Conecta(a, {.origen = "127.0.0.2"});
  ASSERT_GE(nuevo, 0);
  ASSERT_TRUE(EnviaTodo(nuevo, peticion));
  EXPECT_EQ(RecibeN(nuevo, 12).substr(0, 4), std::string("\x0B\x13\xFE\x07", 4));
  EXPECT_TRUE(EsperaDiario("Host no permitido: IP(127.0.0.2)")) << Diario();
  close(nuevo);
  close(escuchaFuera);
}

// Calls come one after another without pause while the file changes: the change
// applies at once, and every call of the stream, before, across and after it, is
// relayed whole.
TEST_F(RecargaTest, AReloadUnderSteadyLoadAppliesAtOnceAndDropsNoCall) {
  uint16_t a = PuertoLibre(), b = PuertoLibre(), h = 0;
  int escuchaHost = Escucha(&h);
  Arranca(Seccion(a, h));
  std::atomic<bool> termina{false};
  std::atomic<int> hechas{0}, fallidas{0};
  // The host side: accepts each call, takes its record and echoes what follows.
  std::thread host([&] {
    while (!termina) {
      int s = Acepta(escuchaHost, 500ms);
      if (s < 0) continue;
      std::string r = RecibeN(s, 112 + 5, 5s);
      if (r.size() == 117) EnviaTodo(s, r.substr(112));
      close(s);
    }
  });
  std::thread llamadas([&] {
    const std::string registro = RegistroSocio();
    while (!termina) {
      int s = ConectaCuando(a, 5s);
      bool ok = s >= 0 && EnviaTodo(s, registro + "hello") && RecibeN(s, 5, 5s) == "hello";
      if (s >= 0) close(s);
      (ok ? hechas : fallidas)++;
    }
  });
  ASSERT_TRUE(EsperaHasta([&] { return hechas > 20; }, 15s));
  Cambia(Seccion(a, h) + Seccion(b, h));
  const bool aplicado = EsperaDiario("LISTEN [127.0.0.1:" + std::to_string(b) + "]");
  const int antes = hechas;
  const bool siguen = EsperaHasta([&] { return hechas > antes + 20; }, 15s);
  termina = true;
  llamadas.join();
  host.join();
  close(escuchaHost);
  ASSERT_TRUE(aplicado) << Nivel();
  EXPECT_TRUE(siguen);
  EXPECT_EQ(fallidas.load(), 0) << hechas.load() << " calls went whole";
  EXPECT_NE(Nivel().find("[ProxyTh][AplicarConfiguracion][espera=0]"), std::string::npos);
}

TEST_F(RecargaTest, ElevenAllowedHostsAfterReloadLeaveTen) {
  uint16_t a = PuertoLibre(), h = PuertoLibre();
  Arranca(Seccion(a, h));
  std::string ips;
  for (int i = 1; i <= 11; ++i) ips += "10.0.0." + std::to_string(i) + "\n";
  dir_.Escribe("ipPermitidas.cfg", ips);
  Cambia(Seccion(a, h));
  ASSERT_TRUE(EsperaDiario("Configuradas 11 IPs permitidas (MAX=10). Se ignora el resto")) << Diario();
  ASSERT_TRUE(EsperaNivel("[AplicaCfg][Ips Permitidas=10]")) << Nivel();
}

// SIGHUP without a watcher: the new listener opens at once, the call in relay goes on.
TEST_F(RecargaTest, SighupAddsAListenerAndKeepsACallInRelay) {
  uint16_t a = PuertoLibre(), b = PuertoLibre(), h = 0;
  int escuchaHost = Escucha(&h);
  Arranca(Seccion(a, h), /*vigilante=*/false);
  int socio = -1, host = -1;
  ASSERT_NO_FATAL_FAILURE(LlamadaEnRelay(a, escuchaHost, &socio, &host));

  Reescribe(Seccion(a, h) + Seccion(b, h));
  gw_->Senal(SIGHUP);
  ASSERT_TRUE(EsperaDiario("LISTEN [127.0.0.1:" + std::to_string(b) + "]")) << Nivel();
  EXPECT_NE(Diario().find("LISTEN [0]->[127.0.0.1:" + std::to_string(a) + "]"), std::string::npos) << Diario();
  EXPECT_NE(Nivel().find("[SIGHUP]: se relee la configuracion"), std::string::npos);
  int nuevo = Conecta(b);
  EXPECT_GE(nuevo, 0);
  if (nuevo >= 0) close(nuevo);

  const std::string ida(30000, 'i'), vuelta(9000, 'v');
  ASSERT_TRUE(EnviaTodo(socio, ida));
  EXPECT_EQ(RecibeN(host, ida.size()), ida);
  ASSERT_TRUE(EnviaTodo(host, vuelta));
  EXPECT_EQ(RecibeN(socio, vuelta.size()), vuelta);
  EXPECT_TRUE(gw_->Vivo());
  close(socio);
  close(host);
  close(escuchaHost);
}

// A file the check refuses on SIGHUP: logged as the watcher logs it, nothing applied,
// the running listener serves on; once fixed, the next SIGHUP applies it.
TEST_F(RecargaTest, SighupWithABadFileKeepsTheRunningConfiguration) {
  uint16_t a = PuertoLibre(), b = PuertoLibre(), h = PuertoLibre();
  Arranca(Seccion(a, h), /*vigilante=*/false);
  Reescribe(Seccion(b, h) + "# no comments here\n");
  gw_->Senal(SIGHUP);
  ASSERT_TRUE(EsperaNivel("[CFG][mvlproxy.cfg][ln 4]:error de formato en IP escucha.")) << Nivel();
  EXPECT_EQ(Diario().find("Se aplican cambios"), std::string::npos);
  EXPECT_TRUE(gw_->Vivo());
  int s = Conecta(a);
  EXPECT_GE(s, 0) << "the running listener must stay";
  if (s >= 0) close(s);
  EXPECT_LT(Conecta(b), 0) << "nothing of the refused file may open";

  Reescribe(Seccion(b, h));
  gw_->Senal(SIGHUP);
  ASSERT_TRUE(EsperaDiario("Se aplican cambios en configuracion.")) << Nivel();
  s = ConectaCuando(b, 5s);
  EXPECT_GE(s, 0);
  if (s >= 0) close(s);
}
