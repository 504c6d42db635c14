// The operator tools against the real gateway: mvlcall as the partner, mvlhost as
// the host that takes the call or asks for one.  What they print is text (CR LF on
// Windows) and read as text; what they relay is the call's bytes, compared as they
// are.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "tests/support/pasarela.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;

const std::vector<std::string> kNifs = {"A1234567B", "B7123456X", "APPLI1"};

class E2eHerramientasTest : public ::testing::Test {
 protected:
  // Starts a program of build/bin in the test's directory, standard input from
  // `entrada` (a file of the directory) or /dev/null.
  std::unique_ptr<prueba::Proceso> Lanza(const std::string& programa, const std::vector<std::string>& args,
                                         const std::string& etiqueta, const std::string& entrada = "") {
    prueba::Proceso::Opciones op;
    op.dir = dir_.ruta();
    op.etiqueta = etiqueta;
    if (!entrada.empty()) op.entrada = dir_ / entrada;
    return std::make_unique<prueba::Proceso>(prueba::Programa(programa), args, op);
  }

  // What mvlhost printed, and the tools' standard error: text.
  std::string SalidaHost() const { return prueba::ComoTexto(host_->Salida()); }
  static std::string Errores(const prueba::Proceso& p) { return prueba::ComoTexto(p.Errores()); }

  // Starts mvlhost listening on a port of the system's choice; returns that port.
  uint16_t LanzaHost(const std::vector<std::string>& args) {
    host_ = Lanza("mvlhost", args, "mvlhost");
    std::smatch m;
    std::string salida;  // outlives the wait: `m` points into it
    const std::regex linea("mvlhost: listening on 127\\.0\\.0\\.1:([0-9]+)\n");
    prueba::EsperaHasta([&] {
      salida = SalidaHost();
      return std::regex_search(salida, m, linea);
    }, kPlazo);
    EXPECT_FALSE(m.empty()) << host_->Salida() << host_->Errores();
    return m.empty() ? 0 : static_cast<uint16_t>(std::stoi(m[1].str()));
  }

  std::vector<std::string> Llamada(std::vector<std::string> opciones) {
    opciones.push_back("127.0.0.1:" + std::to_string(gw_.puerto()));
    opciones.insert(opciones.end(), kNifs.begin(), kNifs.end());
    return opciones;
  }

  prueba::DirTemporal dir_;
  Pasarela gw_;
  std::unique_ptr<prueba::Proceso> host_;
};

TEST_F(E2eHerramientasTest, ACallFromMvlcallReachesMvlhostAndItsAnswerComesBack) {
  const std::string fichero = Rafaga(9000, 4);
  dir_.Escribe("respuesta.bin", fichero);
  const uint16_t p = LanzaHost({"--send", dir_ / "respuesta.bin", "--count", "1"});
  ASSERT_NE(p, 0);
  Pasarela::Ajustes a;
  a.entorno["CHECK_DNS"] = "1";
  ASSERT_TRUE(gw_.Arranca(Seccion(gw_.puerto(), {Local(p)}), a));

  // The host sends its file and closes: the call ends, and mvlcall with it.
  auto socio = Lanza("mvlcall", Llamada({"--wait", "60"}), "mvlcall");
  EXPECT_EQ(socio->Espera(kPlazo), 0) << socio->Errores();
  EXPECT_EQ(socio->Salida(), fichero);
  EXPECT_EQ(host_->Espera(kPlazo), 0);
  EXPECT_THAT(SalidaHost(), ContieneExpresion("\\[1\\] call: calling A1234567B called B7123456X "
                                              "application APPLI1 address 127\\.0\\.0\\.1 port 0 name [A-Z]"));
  EXPECT_THAT(SalidaHost(), HasSubstr("[1] closed: 0 bytes in, 9000 bytes out"));
}

TEST_F(E2eHerramientasTest, MvlhostReportsTheReleaseWhenThePartnerEndsTheCall) {
  const uint16_t p = LanzaHost({"--echo", "--count", "1"});
  ASSERT_NE(p, 0);
  ASSERT_TRUE(gw_.Arranca(Seccion(gw_.puerto(), {Local(p)})));
  dir_.Escribe("entrada.txt", "hello through the gateway\n");
  auto socio = Lanza("mvlcall", Llamada({"--wait", "0"}), "mvlcall", "entrada.txt");
  EXPECT_EQ(socio->Espera(kPlazo), 0) << socio->Errores();
  EXPECT_EQ(host_->Espera(kPlazo), 0);
  EXPECT_THAT(SalidaHost(), HasSubstr("name -\n"));
  // The text and the release record reached the host, in that order.
  EXPECT_THAT(SalidaHost(), HasSubstr("[1] release 5: La conexion se ha cerrado.\n[1] closed: 38 bytes in"));
}

// Standard input goes to the call as it is: every byte value, CR LF and Ctrl-Z among
// them, which a text-mode stream on Windows would change or stop at.
TEST_F(E2eHerramientasTest, MvlcallSendsItsStandardInputByteForByte) {
  Oyente host;
  ASSERT_TRUE(gw_.Arranca(Seccion(gw_.puerto(), {Local(host.puerto())})));
  const std::string datos = Rafaga(70000, 5);
  dir_.Escribe("datos.bin", datos);
  auto socio = Lanza("mvlcall", Llamada({"--wait", "0"}), "mvlcall", "datos.bin");
  Socket h = host.Acepta();
  ASSERT_TRUE(h.valido()) << Errores(*socio);
  ASSERT_EQ(prueba::RecibeN(h.fd(), 112, kPlazo).size(), 112u);
  const std::string llegado = prueba::RecibeN(h.fd(), datos.size(), kPlazo);
  EXPECT_TRUE(llegado == datos) << llegado.size() << " of " << datos.size() << " bytes came";
  EXPECT_EQ(prueba::RecibeHastaCierre(h.fd(), kPlazo), Liberacion(5));
  EXPECT_EQ(socio->Espera(kPlazo), 0) << Errores(*socio);
}

TEST_F(E2eHerramientasTest, MvlcallDecodesTheReleaseItGets) {
  Oyente host;
  Pasarela::Ajustes a;
  a.escala = 60;
  ASSERT_TRUE(gw_.Arranca(Seccion(gw_.puerto(), {Local(host.puerto())}), a));
  // The first two bytes of a record, and then nothing: a time-out.
  dir_.Escribe("corto.bin", std::string("\x13\xA4", 2));
  auto socio = Lanza("mvlcall", {"--raw", dir_ / "corto.bin", "--wait", "60", "127.0.0.1:" + std::to_string(gw_.puerto())},
                     "mvlcall");
  EXPECT_EQ(socio->Espera(kPlazo), 0);
  EXPECT_EQ(Errores(*socio), "release 1: Time Out.\n");
  EXPECT_EQ(socio->Salida(), Liberacion(1));
}

TEST_F(E2eHerramientasTest, MvlhostAsksTheGatewayToCallOutByName) {
  Oyente host, destino;
  ASSERT_TRUE(gw_.Arranca(Seccion(gw_.puerto(), {Local(host.puerto())})));
  std::vector<std::string> args = {"--call", "127.0.0.1:" + std::to_string(gw_.puerto()), "--to",
                                   "localhost:" + std::to_string(destino.puerto()), "--wait", "60"};
  args.insert(args.end(), kNifs.begin(), kNifs.end());
  auto pide = Lanza("mvlhost", args, "pide");
  Socket fuera = destino.Acepta();
  ASSERT_TRUE(fuera.valido()) << pide->Errores();
  EXPECT_EQ(prueba::RecibeN(fuera.fd(), 20, kPlazo), DatosUsuario(kNifs[0], kNifs[1], kNifs[2]));
  ASSERT_TRUE(prueba::EnviaTodo(fuera.fd(), "hi"));
  ASSERT_TRUE(prueba::EsperaHasta([&] { return pide->Salida() == "hi"; }, kPlazo));
  fuera.cierra();
  EXPECT_EQ(pide->Espera(kPlazo), 0);
  EXPECT_EQ(Errores(*pide), "release 5: La conexion se ha cerrado.\n");
}

TEST_F(E2eHerramientasTest, BothToolsExplainThemselves) {
  for (const char* programa : {"mvlcall", "mvlhost"}) {
    auto p = Lanza(programa, {"--help"}, programa);
    EXPECT_EQ(p->Espera(kPlazo), 0) << programa;
    EXPECT_THAT(prueba::ComoTexto(p->Salida()), HasSubstr(std::string("Usage: ") + programa)) << programa;
    auto mal = Lanza(programa, {"--no-such-option"}, std::string(programa) + "-mal");
    EXPECT_EQ(mal->Espera(kPlazo), 2) << programa;
  }
}

}  // namespace
}  // namespace e2e
