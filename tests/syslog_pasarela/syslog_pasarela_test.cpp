// The gateway's copy of its journal to a syslog collector, with the real program.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>

#include "tests/support/colector.h"
#include "tests/support/proceso.h"
#include "tests/support/red.h"

using namespace prueba;

namespace {

class SyslogPasarelaTest : public ::testing::Test {
 protected:
  void Arranca(bool conSyslog) {
    uint16_t escucha = PuertoLibre();
    dir_.Escribe("mvlproxy.cfg", "[127.0.0.1:" + std::to_string(escucha) + "]\nip morvale = 127.0.0.1:1\n");
    // The file ends in a line feed, as an operator's editor leaves it.
    if (conSyslog) dir_.Escribe("syslog.cfg", colector_.Direccion() + "\n");
    Proceso::Opciones op;
    op.dir = dir_.ruta();
    op.entorno = {{"MVL_DBGL", "1"}};
    op.quitar = {"TCHECK_CFG"};
    op.etiqueta = "mvlproxy";
    gw_ = std::make_unique<Proceso>(Programa("mvlproxy"), std::vector<std::string>{}, op);
    ASSERT_TRUE(EsperaTexto(dir_ / "log.txt", "LISTEN [")) << gw_->Errores();
  }

  std::string Esperado(int prioridad, const std::string& texto) {
    return "<" + std::to_string(prioridad) + ">MorvalePX[" + std::to_string(gw_->pid()) + "]: " + texto + "\n";
  }

  ColectorUdp colector_;
  DirTemporal dir_;
  std::unique_ptr<Proceso> gw_;
};

}  // namespace

TEST_F(SyslogPasarelaTest, EventsGoToTheCollectorAndStopArrivesAtPriority146) {
  ASSERT_TRUE(colector_.Valido());
  Arranca(true);
  auto primero = colector_.Recibe();
  ASSERT_TRUE(primero.has_value());
  EXPECT_EQ(*primero, Esperado(149, "Morvale/PX V52.1.3"));
  gw_->Senal(SIGTERM);
  ASSERT_EQ(gw_->Espera(10s), 15);
  // Every journal event after the banner, then the stop message last.
  std::string ultimo;
  while (auto d = colector_.Recibe(2s)) ultimo = *d;
  EXPECT_EQ(ultimo, Esperado(146, "Parada Morvale/PX"));
  EXPECT_NE(dir_.Lee("log.txt").find("Recibida señal (sig=15)"), std::string::npos);
}

TEST_F(SyslogPasarelaTest, WithoutSyslogCfgNothingIsSent) {
  ASSERT_TRUE(colector_.Valido());
  Arranca(false);
  gw_->Senal(SIGTERM);
  ASSERT_EQ(gw_->Espera(10s), 15);
  EXPECT_FALSE(colector_.Recibe(500ms).has_value());
}
