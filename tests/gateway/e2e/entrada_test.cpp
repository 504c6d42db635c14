// What a partner's first bytes can do to a call: nothing at all, too little, the
// wrong version, the wrong size, wrong contents, or the right record slowly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "tests/support/pasarela.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;

// MVL_TIMESCALE=60: the 60-second set-up waits last one second.
constexpr int kEscalaCorta = 60;

class E2eEntradaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Pasarela::Ajustes a;
    a.escala = kEscalaCorta;
    ASSERT_TRUE(gw_.Arranca(Seccion(gw_.puerto(), {Local(host_.puerto())}), a));
  }

  std::string Bytes(std::initializer_list<int> b) {
    std::string s;
    for (int x : b) s += static_cast<char>(x);
    return s;
  }

  const std::string datos_ = DatosUsuario("A1234567B", "B7123456X", "APPLI1");
  Oyente host_;
  Pasarela gw_;
};

TEST_F(E2eEntradaTest, BadOrMissingFirstBytesEndTheCallAsEachCaseRequires) {
  std::string nifMalo = datos_;
  nifMalo[9] = 0x0F;  // calling NIF: a half-byte above 9
  struct Caso {
    const char* motivo;
    std::string envia;
    std::string recibe;  // what the partner gets before the close
    const char* diario;
  };
  const Caso casos[] = {
      {"silence after connecting", "", Liberacion(1), "Eliminado Cliente(s:"},
      {"the length byte and then silence", Bytes({0x13}), "",
       "TimeOut recibiendo de Datos de Usuario (segundo caracter)"},
      {"silence in the middle of the record", datos_.substr(0, 5), Liberacion(1),
       "TimeOut recibiendo de Datos de Usuario\n"},
      {"a peer of version 3", Bytes({0x13, 0xA3}), "", "Version de Morvale 3.x no compatible con proxy."},
      {"a second byte of no known record", Bytes({0x13, 0x41}), "",
       "Datos de usuario no interpretables (segundo caracter)"},
      {"35 bytes: read, then refused by its length byte", Bytes({0x22, 0xA4}) + std::string(33, '1'), "",
       "Datos de Usuario con error. Longitud. Ascii-Ebcdic"},
      {"a calling NIF that is not numeric", nifMalo, "", "Han llegado datos de usuario invalidos de fuera"},
  };
  // All at once: each waits out its own time-out.
  std::vector<Socket> socios;
  for (const Caso& c : casos) {
    socios.push_back(gw_.Conecta());
    ASSERT_TRUE(socios.back().valido());
    ASSERT_TRUE(prueba::EnviaTodo(socios.back().fd(), c.envia));
  }
  for (std::size_t i = 0; i < socios.size(); ++i) {
    SCOPED_TRACE(casos[i].motivo);
    EXPECT_EQ(prueba::RecibeHastaCierre(socios[i].fd(), kPlazo), casos[i].recibe);
    EXPECT_THAT(gw_.Diario(), HasSubstr(casos[i].diario));
  }
  EXPECT_THAT(gw_.Diario(), HasSubstr("Eliminado Cliente(s:"));
  EXPECT_THAT(gw_.Diario(), ContieneExpresion("Eliminado Cliente\\(s:[0-9]+, ip:127\\.0\\.0\\.1\\) por TimeOut"));
  EXPECT_EQ(prueba::Cuenta(gw_.Diario(), "Liberacion(diag:1, err:1000, ret:25).Time Out."), 2);
  EXPECT_TRUE(host_.SinPendientes()) << "no host is called for a refused record";
}

TEST_F(E2eEntradaTest, RecordsOfAnyOtherSizeAreDroppedWithoutAWord) {
  std::string largo21 = datos_ + "Z";
  largo21[0] = 0x14;
  std::string largo113 = Peticion(datos_, "127.0.0.1", 1) + "Z";
  largo113[0] = 0x70;
  for (const std::string& r : {largo21, largo113}) {
    Socket socio = gw_.Conecta();
    ASSERT_TRUE(prueba::EnviaTodo(socio.fd(), r));
    EXPECT_TRUE(prueba::CerradoPorPar(socio.fd(), kPlazo)) << r.size() << " bytes";
  }
  EXPECT_TRUE(host_.SinPendientes());
  // The connection is journalled, and then nothing about the record.
  const std::string diario = gw_.Diario();
  const std::size_t ultimaConexion = diario.rfind("Nueva conexion");
  ASSERT_NE(ultimaConexion, std::string::npos);
  EXPECT_EQ(prueba::Cuenta(diario, "Nueva conexion"), 2);
  EXPECT_EQ(diario.find('\n', ultimaConexion) + 1, diario.size()) << diario;
}

TEST_F(E2eEntradaTest, AUserDataRecordSentOneByteAtATimeIsReadWhole) {
  Socket socio = gw_.Conecta();
  for (char b : datos_) {
    ASSERT_TRUE(prueba::EnviaTodo(socio.fd(), std::string(1, b)));
    // Well under the (scaled) wait for each piece, long enough to arrive alone.
    std::this_thread::sleep_for(20ms);
  }
  Socket host = host_.Acepta();
  ASSERT_TRUE(host.valido());
  EXPECT_EQ(prueba::RecibeN(host.fd(), 112, kPlazo).substr(4, 20), datos_);
}

}  // namespace
}  // namespace e2e
