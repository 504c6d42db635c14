// The gateway's copy of its journal to a syslog collector, with the real program.
// The program runs as a copy in the test's directory, so that its local file
// ("mvlproxy.log", beside the program) is the test's own.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/alarma/control.h"
#include "common/sockets/sockets.h"
#include "tests/support/colector.h"
#include "tests/support/proceso.h"
#include "tests/support/red.h"
#include "tools/registros/registros.h"

using namespace prueba;

namespace {

class SyslogPasarelaTest : public ::testing::Test {
 protected:
  // Starts the gateway with one listener (escucha_) whose route leads to `host`.
  void Arranca(bool conSyslog, uint16_t host = 1) {
    escucha_ = PuertoLibre();
    dir_.Escribe("mvlproxy.cfg",
                 "[127.0.0.1:" + std::to_string(escucha_) + "]\nip morvale = 127.0.0.1:" + std::to_string(host) + "\n");
    // The file ends in a line feed, as an operator's editor leaves it.
    if (conSyslog) dir_.Escribe("syslog.cfg", colector_.Direccion() + "\n");
    const std::string programa = dir_ / "mvlproxy";
    std::filesystem::copy_file(Programa("mvlproxy"), programa, std::filesystem::copy_options::overwrite_existing);
    Proceso::Opciones op;
    op.dir = dir_.ruta();
    op.entorno = {{"MVL_DBGL", "1"}};
    op.quitar = {"TCHECK_CFG"};
    op.etiqueta = "mvlproxy";
    gw_ = std::make_unique<Proceso>(programa, std::vector<std::string>{}, op);
    ASSERT_TRUE(EsperaTexto(dir_ / "log.txt", "LISTEN [")) << gw_->Errores();
  }

  std::string Esperado(int prioridad, const std::string& texto) {
    return "<" + std::to_string(prioridad) + ">MorvalePX[" + std::to_string(gw_->pid()) + "]: " + texto + "\n";
  }

  ColectorUdp colector_;
  DirTemporal dir_;
  std::unique_ptr<Proceso> gw_;
  uint16_t escucha_ = 0;
};

// True when `s` holds no control byte but a line feed at its very end.
bool UnaLinea(const std::string& s) {
  if (s.empty() || s.back() != '\n') return false;
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (EsControl(s[i])) return false;
  }
  return true;
}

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

// A partner's NIF whose last byte (never validated) is a line feed or a carriage
// return reaches the collector and the local copy with that byte replaced, as in the
// journal: one event, one datagram, one line.
TEST_F(SyslogPasarelaTest, PeerControlBytesNeverSplitADatagramOrTheLocalCopy) {
  ASSERT_TRUE(colector_.Valido());
  uint16_t puertoHost = 0;
  Socket host(Escucha(&puertoHost));
  ASSERT_TRUE(host.valido());
  Arranca(true, puertoHost);

  ::DatosUsuario datos{};
  ASSERT_EQ(registros::ConstruyeDatosUsuario("A1234567B", "B7123456X", "APPLI1", &datos), "");
  datos.nifLlamante[sizeof datos.nifLlamante - 1] = '\n';
  datos.nifLlamado[sizeof datos.nifLlamado - 1] = '\r';
  {
    Socket socio(Conecta(escucha_));
    ASSERT_TRUE(socio.valido());
    ASSERT_TRUE(EnviaTodo(socio.fd(), std::string(reinterpret_cast<const char*>(&datos), sizeof datos)));
    Socket llamada(Acepta(host.fd()));
    ASSERT_TRUE(llamada.valido()) << dir_.Lee("log.txt");
    ASSERT_EQ(RecibeN(llamada.fd(), 112).size(), 112u);
  }  // the partner hangs up: release to the host, and the "Des" line

  std::vector<std::string> datagramas;
  bool desconexion = false;
  while (!desconexion) {
    auto d = colector_.Recibe();
    ASSERT_TRUE(d.has_value()) << "no \"Des\" line reached the collector";
    datagramas.push_back(*d);
    desconexion = d->find("]: Des ") != std::string::npos;
  }
  gw_->Senal(SIGTERM);
  ASSERT_EQ(gw_->Espera(10s), 15);
  while (auto d = colector_.Recibe(500ms)) datagramas.push_back(*d);

  int conClave = 0;
  for (const std::string& d : datagramas) {
    EXPECT_TRUE(UnaLinea(d)) << d;
    if (d.find("(Loc:") == std::string::npos) continue;
    ++conClave;
    EXPECT_NE(d.find("(Loc:A1234567?, Rem:B7123456?, Apl:APPLI1)"), std::string::npos) << d;
  }
  EXPECT_EQ(conClave, 2);  // "Con" and "Des"
  // The local copy: every line is a whole message, none starts with a peer's text.
  const std::string copia = dir_.Lee("mvlproxy.log");
  size_t lineas = 0;
  for (size_t inicio = 0, fin; (fin = copia.find('\n', inicio)) != std::string::npos; inicio = fin + 1) {
    const std::string linea = copia.substr(inicio, fin - inicio);
    if (linea.empty()) continue;  // each opening writes an empty line
    ++lineas;
    EXPECT_EQ(linea[0], '<') << linea;
    EXPECT_TRUE(UnaLinea(linea + "\n")) << linea;
  }
  EXPECT_EQ(lineas, datagramas.size());
}
