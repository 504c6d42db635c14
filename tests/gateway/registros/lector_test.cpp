// The reader of a connection's first record, fed as the call engine feeds it: into
// the room it offers, in pieces of any size, with closes, failures and time-outs.
#include "gateway/lector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "gateway/datosusuario.h"
#include "gateway/estado.h"
#include "tests/support/dir_trabajo.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr const char* kIpPeer = "10.9.9.9";
constexpr int kSock = 17;

Bytes Registro(size_t total, uint8_t segundo) {
  Bytes r(total);
  for (size_t i = 0; i < total; ++i) r[i] = static_cast<uint8_t>(0x30 + i % 40);
  r[0] = static_cast<uint8_t>(total - 1);
  r[1] = segundo;
  return r;
}

std::string Linea(const char* formato) {
  char t[160];
  snprintf(t, sizeof t, formato, kSock);
  return t;
}

class Lector : public prueba::ConDiarioPropio {
 protected:
  void SetUp() override {
    prueba::ConDiarioPropio::SetUp();
    std::memset(g_IpsSinTraza, 0, sizeof g_IpsSinTraza);
  }
  void TearDown() override {
    std::memset(g_IpsSinTraza, 0, sizeof g_IpsSinTraza);
    prueba::ConDiarioPropio::TearDown();
  }
  void SinTraza(const char* ip) { std::strcpy(g_IpsSinTraza[0], ip); }

  // Feeds `datos` in receives of at most `trozo` bytes, each never more than the
  // reader asks for, until it gives a verdict or the bytes run out; `usados` says
  // how many it took.
  LectorRegistro::Veredicto Alimenta(LectorRegistro& l, const Bytes& datos, size_t trozo = 1000,
                                     size_t* usados = nullptr) {
    size_t i = 0;
    LectorRegistro::Veredicto v;
    while (i < datos.size()) {
      const size_t n = std::min({trozo, l.Falta(), datos.size() - i});
      EXPECT_GT(n, 0u) << "the reader asked for nothing while still reading";
      std::memcpy(l.Hueco(), datos.data() + i, n);
      i += n;
      v = l.Recibido(static_cast<ssize_t>(n));
      if (v.tipo != kLeidoPendiente) break;
    }
    if (usados != nullptr) *usados = i;
    return v;
  }
};

TEST_F(Lector, KindComesFromTheSizeAloneAndNoByteBeyondTheRecordIsTaken) {
  struct Caso {
    const char* nombre;
    Bytes datos;
    int tipo;
  } casos[] = {
      {"user data", Registro(20, 0xA4), kLeidoDatosUsuario},
      {"35 bytes", Registro(35, 0xA4), kLeidoDatosUsuario},
      {"host record", Registro(112, 0x0B), kLeidoEncapsulados},
      // a host-sized record is a host's whatever its second byte says
      {"112 bytes, user data version", Registro(112, 0xA4), kLeidoEncapsulados},
      {"21 bytes", Registro(21, 0xA4), kLeidoOtroTamano},
      {"113 bytes", Registro(113, 0x0B), kLeidoOtroTamano},
      {"2 bytes", Registro(2, 0xA4), kLeidoOtroTamano},
      // length byte 255: a 256-byte record, read whole and dropped
      {"256 bytes", Registro(256, 0x0B), kLeidoOtroTamano},
  };
  for (const Caso& c : casos) {
    for (size_t trozo : {size_t{1}, size_t{7}, size_t{4096}}) {
      SCOPED_TRACE(std::string(c.nombre) + " in pieces of " + std::to_string(trozo));
      LectorRegistro l(kSock, kIpPeer);
      Bytes conMas = c.datos;
      conMas.insert(conMas.end(), {0xEE, 0xEE, 0xEE});  // the relay's first bytes
      size_t usados = 0;
      EXPECT_EQ(Alimenta(l, conMas, trozo, &usados).tipo, c.tipo);
      EXPECT_EQ(usados, c.datos.size()) << "the reader must take exactly one record";
      EXPECT_EQ(l.registro(), c.datos);
    }
  }
  EXPECT_TRUE(Diario().empty());
}

TEST_F(Lector, LengthZeroIsRefusedWithoutOverrun) {
  // A length byte of 0 announces a record shorter than the two bytes it needs.
  LectorRegistro l(kSock, kIpPeer);
  size_t usados = 0;
  EXPECT_EQ(Alimenta(l, {0x00, 0xA4, 0x01, 0x02}, 1000, &usados).tipo, kLeidoOtroTamano);
  EXPECT_EQ(usados, 2u);
  EXPECT_TRUE(Diario().empty());
}

TEST_F(Lector, RefusedSecondBytes) {
  struct Caso {
    uint8_t segundo;
    bool sinTraza;
    const char* linea;  // null: no line
  } casos[] = {
      {0xA3, false, "Version de Morvale 3.x no compatible con proxy."},
      // this one is written whatever the no-trace list says
      {0xA3, true, "Version de Morvale 3.x no compatible con proxy."},
      {0x00, false, "Datos de usuario no interpretables (segundo caracter)"},
      {0xA5, true, nullptr},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.segundo);
    std::memset(g_IpsSinTraza, 0, sizeof g_IpsSinTraza);
    if (c.sinTraza) SinTraza(kIpPeer);
    LectorRegistro l(kSock, kIpPeer);
    size_t antes = Diario().size();
    EXPECT_EQ(Alimenta(l, {0x13, c.segundo, 0x42}).tipo, kLeidoError);
    auto textos = Textos();
    if (c.linea == nullptr) {
      EXPECT_EQ(textos.size(), antes);
    } else {
      ASSERT_EQ(textos.size(), antes + 1);
      EXPECT_EQ(textos.back(), c.linea);
    }
  }
}

TEST_F(Lector, PeerClosesOrFailsEarly) {
  struct Caso {
    Bytes antes;
    ssize_t fin;  // 0 closed, -1 failed
    const char* linea;
  } casos[] = {
      {{}, 0, "LeerDatosDesconocidosUsuario. Recibido close(1).sock(%d)"},
      {{}, -1, "LeerDatosDesconocidosUsuario. Recibido error(1).sock(%d)"},
      // past the first byte a failure reads as a close
      {{0x13}, 0, "LeerDatosDesconocidosUsuario. Recibido close(2).sock(%d)"},
      {{0x13}, -1, "LeerDatosDesconocidosUsuario. Recibido close(2).sock(%d)"},
      {{0x13, 0xA4, 0x42}, 0, "Se ha recibido un close al leer datos deconocidos de usuaurio. Socket(%d)"},
      {{0x13, 0xA4, 0x42}, -1, "Se ha recibido un error al leer datos deconocidos de usuaurio. Socket(%d)"},
  };
  for (const Caso& c : casos) {
    LectorRegistro l(kSock, kIpPeer);
    if (!c.antes.empty()) {
      ASSERT_EQ(Alimenta(l, c.antes).tipo, kLeidoPendiente);
    }
    size_t n = Diario().size();
    const LectorRegistro::Veredicto v = l.Recibido(c.fin);
    EXPECT_EQ(v.tipo, kLeidoError);
    EXPECT_EQ(v.liberacion, -1);
    ASSERT_EQ(Textos().size(), n + 1);
    EXPECT_EQ(Textos().back(), Linea(c.linea));
  }
}

TEST_F(Lector, CloseLinesFollowTheNoTraceList) {
  SinTraza(kIpPeer);
  LectorRegistro l(kSock, kIpPeer);
  ASSERT_EQ(Alimenta(l, {0x13, 0xA4, 0x42}).tipo, kLeidoPendiente);
  EXPECT_EQ(l.Recibido(0).tipo, kLeidoError);
  EXPECT_TRUE(Diario().empty());
}

TEST_F(Lector, SilenceAfterTheLengthByteEarnsNoRelease) {
  LectorRegistro l(kSock, kIpPeer);
  ASSERT_EQ(Alimenta(l, {0x13}).tipo, kLeidoPendiente);
  EXPECT_TRUE(l.Empezado());
  const LectorRegistro::Veredicto v = l.TiempoAgotado();
  EXPECT_EQ(v.tipo, kLeidoError);
  EXPECT_EQ(v.liberacion, -1);
  EXPECT_EQ(Textos(), std::vector<std::string>{"TimeOut recibiendo de Datos de Usuario (segundo caracter)"});
}

TEST_F(Lector, SilenceInsideTheRecordEarnsARelease) {
  // Written whatever the no-trace list says.
  SinTraza(kIpPeer);
  LectorRegistro l(kSock, kIpPeer);
  ASSERT_EQ(Alimenta(l, {0x13, 0xA4, 0x42, 0x01}).tipo, kLeidoPendiente);
  const LectorRegistro::Veredicto v = l.TiempoAgotado();
  EXPECT_EQ(v.tipo, kLeidoError);
  EXPECT_EQ(v.liberacion, LIB_TIMEOUT);
  EXPECT_EQ(Textos(), std::vector<std::string>{"TimeOut recibiendo de Datos de Usuario"});
}

}  // namespace
