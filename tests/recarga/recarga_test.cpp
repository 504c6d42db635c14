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
#include "tests/support/proceso.h"
#include "tests/support/red.h"

using namespace prueba;

namespace {

// A minute lasts one second; the 60-s set-up wait one second; a reload step 16 ms.
constexpr const char* kEscala = "60";

std::string Seccion(uint16_t escucha, uint16_t host) {
  return "[127.0.0.1:" + std::to_string(escucha) + "]\nip morvale = 127.0.0.1:" + std::to_string(host) + "\n[]\n";
}

// A valid partner's user data record.
std::string RegistroSocio() {
  const unsigned char du[20] = {0x13, 0xA4, 'A', 0x01, 0x23, 0x45, 0x67, 'Z', 'B', 0x07,
                                0x65, 0x43, 0x21, 'Y', 'A', 'P', 'L', '0', '0', '1'};
  return std::string(reinterpret_cast<const char*>(du), sizeof du);
}

class RecargaTest : public ::testing::Test {
 protected:
  void Arranca(const std::string& cfg) {
    dir_.Escribe("mvlproxy.cfg", cfg);
    Proceso::Opciones op;
    op.dir = dir_.ruta();
    op.entorno = {{"MVL_DBGL", "2"}, {"TCHECK_CFG", "1"}, {"MVL_TIMESCALE", kEscala}, {"CHECK_DNS", "0"}};
    op.quitar = {"HOST_ACT"};
    op.etiqueta = "mvlproxy";
    gw_ = std::make_unique<Proceso>(Programa("mvlproxy"), std::vector<std::string>{}, op);
    ASSERT_TRUE(EsperaTexto(dir_ / "mvlproxy.err", "[DetectaCambioCfgTh][1]")) << gw_->Errores();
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
  int socio = ConectaCuando(a);
  ASSERT_GE(socio, 0);
  ASSERT_TRUE(EnviaTodo(socio, RegistroSocio()));
  int host = Acepta(escuchaHost);
  ASSERT_GE(host, 0);
  ASSERT_EQ(RecibeN(host, 112).size(), 112u);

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

TEST_F(RecargaTest, ThreadInSetUpPhaseDelaysTheApply) {
  uint16_t a = PuertoLibre(), h = PuertoLibre();  // no host listens: the call ends in set-up
  Arranca(Seccion(a, h));
  // A caller that trickles its record one byte at a time stays in its set-up phase
  // (each piece gets a fresh wait) for as long as the test wants.
  int lento = ConectaCuando(a);
  ASSERT_GE(lento, 0);
  const std::string registro = RegistroSocio();
  std::atomic<bool> termina{false};
  std::thread goteo([&] {
    size_t i = 0;
    for (; i + 1 < registro.size() && !termina; ++i) {
      EnviaTodo(lento, registro.substr(i, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EnviaTodo(lento, registro.substr(i));
  });
  Cambia(Seccion(a, h));
  bool publicado = EsperaNivel("Fichero de configuracion de Morvale/PX modificado.");
  // A second caller wakes the accept loop at once, so the apply starts while the
  // first caller is still in its set-up phase.
  int despierta = Conecta(a);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  termina = true;
  goteo.join();
  ASSERT_TRUE(publicado) << Nivel();
  ASSERT_TRUE(EsperaDiario("Se aplican cambios en configuracion.")) << Nivel();
  std::string n = Nivel();
  const std::string marca = "[ProxyTh][AplicarConfiguracion][espera=";
  auto p = n.find(marca);
  ASSERT_NE(p, std::string::npos) << n;
  EXPECT_GT(std::atoi(n.c_str() + p + marca.size()), 0) << "the apply must have waited for the set-up phase";
  std::string d = Diario();
  EXPECT_LT(d.find("Imposible conectarse con el Host"), d.find("Se aplican cambios")) << d;
  close(lento);
  if (despierta >= 0) close(despierta);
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
