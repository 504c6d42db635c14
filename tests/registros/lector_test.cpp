// The reader of a connection's first record, fed through a socket pair.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/tiempos/tiempos.h"
#include "gateway/datosusuario.h"
#include "gateway/estado.h"
#include "tests/registros/entorno_prueba.h"

namespace {

// The reader waits 60 s per piece; these tests run it at 1/300 of that unless the
// caller chose a scale.  Set before main, so before the scale is first read.
const bool g_escala = [] { return setenv("MVL_TIMESCALE", "300", 0) == 0; }();

using Bytes = std::vector<uint8_t>;
// Peer address handed to the reader; SinTraza copies this same text into the no-trace list, so the
// list entry and the reader's argument match.
constexpr const char* kIpPeer = "10.9.9.9";

// Builds a record of `total` bytes whose first byte is the length minus one and whose second is
// `segundo`, the rest a repeating 0x30-based pattern. For example, Registro(20, 0xA4) starts 0x13,
// 0xA4, 0x32, and Registro(256, …) gets length byte 255.
Bytes Registro(size_t total, uint8_t segundo) {
  Bytes r(total);
  for (size_t i = 0; i < total; ++i) r[i] = static_cast<uint8_t>(0x30 + i % 40);
  r[0] = static_cast<uint8_t>(total - 1);
  r[1] = segundo;
  return r;
}

// MSG_NOSIGNAL turns a send to a closed peer into an error rather than SIGPIPE. The whole buffer
// must go in one call, which these small records do into a fresh socket pair.
void Envia(int fd, const Bytes& b) { ASSERT_EQ(send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size())); }

// Nothing is waiting to be read on `fd` (the peer was sent no release record).
bool NadaPendiente(int fd) {
  uint8_t b;
  // With MSG_DONTWAIT an empty socket fails with EAGAIN. Waiting data, or a peer that has closed
  // (recv returns 0), both give false.
  return recv(fd, &b, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

class Lector : public prueba::EnDirectorioPropio {
 protected:
  // The no-trace list is a global, so it is cleared on both entry and exit; otherwise a peer
  // silenced in one test would hide journal lines in the next.
  void SetUp() override {
    prueba::EnDirectorioPropio::SetUp();
    ASSERT_TRUE(g_escala);
    std::memset(g_IpsSinTraza, 0, sizeof g_IpsSinTraza);
  }
  void TearDown() override {
    std::memset(g_IpsSinTraza, 0, sizeof g_IpsSinTraza);
    prueba::EnDirectorioPropio::TearDown();
  }
  void SinTraza(const char* ip) { std::strcpy(g_IpsSinTraza[0], ip); }

  // Reads from the gateway's end of the fixture's pair into registro_, returning the kind
  // constant.
  int Lee() { return LeerDatosDesconocidosUsuario(par_.a.fd(), kIpPeer, &registro_); }

  prueba::ParSockets par_;
  std::vector<uint8_t> registro_;
};

// In these cases the kind follows the record's size: 20 and 35 bytes are user data and 112 bytes a
// host record. Any other size is kLeidoOtroTamano.
TEST_F(Lector, KindComesFromTheSizeAlone) {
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
    SCOPED_TRACE(c.nombre);
    prueba::ParSockets par;
    Envia(par.b.fd(), c.datos);
    std::vector<uint8_t> r;
    EXPECT_EQ(LeerDatosDesconocidosUsuario(par.a.fd(), kIpPeer, &r), c.tipo);
    // The reader hands back every byte it consumed, including records it classes as the wrong
    // size.
    EXPECT_EQ(r, c.datos);
    EXPECT_TRUE(NadaPendiente(par.a.fd())) << "the reader must take exactly one record";
  }
  EXPECT_TRUE(Diario().empty());
}

TEST_F(Lector, LengthZeroIsRefusedWithoutOverrun) {
  // A length byte of 0 announces a record shorter than the two bytes it needs.
  Envia(par_.b.fd(), {0x00, 0xA4, 0x01, 0x02});
  // Length byte 0 gives a total of one byte, fewer than the two already read. The reader must
  // refuse it rather than compute a negative remainder.
  EXPECT_EQ(Lee(), kLeidoOtroTamano);
  EXPECT_TRUE(Diario().empty());
}

TEST_F(Lector, OneByteAtATime) {
  Bytes datos = Registro(20, 0xA4);
  // Pieces arrive 3 ms apart, well under the scaled per-piece wait of 60/300 = 0.2 s, so the
  // reader must join them into one record.
  std::thread peer([&] {
    for (uint8_t b : datos) {
      ASSERT_EQ(send(par_.b.fd(), &b, 1, MSG_NOSIGNAL), 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  EXPECT_EQ(Lee(), kLeidoDatosUsuario);
  peer.join();
  EXPECT_EQ(registro_, datos);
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
    prueba::ParSockets par;
    Envia(par.b.fd(), {0x13, c.segundo, 0x42});
    std::vector<uint8_t> r;
    // Counting first means only lines written by this call are compared, since the journal grows
    // across cases.
    size_t antes = Diario().size();
    EXPECT_EQ(LeerDatosDesconocidosUsuario(par.a.fd(), kIpPeer, &r), kLeidoError);
    auto textos = Textos();
    if (c.linea == nullptr) {
      EXPECT_EQ(textos.size(), antes);
    } else {
      ASSERT_EQ(textos.size(), antes + 1);
      EXPECT_EQ(textos.back(), c.linea);
    }
  }
}

TEST_F(Lector, PeerClosesEarly) {
  struct Caso {
    Bytes antes;
    std::string linea;
  } casos[] = {
      {{}, "LeerDatosDesconocidosUsuario. Recibido close(1).sock(%d)"},
      {{0x13}, "LeerDatosDesconocidosUsuario. Recibido close(2).sock(%d)"},
      {{0x13, 0xA4, 0x42}, "Se ha recibido un close al leer datos deconocidos de usuaurio. Socket(%d)"},
  };
  for (const Caso& c : casos) {
    prueba::ParSockets par;
    if (!c.antes.empty()) Envia(par.b.fd(), c.antes);
    // Closing the peer after `antes` puts the end of stream before the length byte, after it, or
    // inside the record. Each point has its own journal line.
    par.b.cierra();
    std::vector<uint8_t> r;
    size_t n = Diario().size();
    EXPECT_EQ(LeerDatosDesconocidosUsuario(par.a.fd(), kIpPeer, &r), kLeidoError);
    char esperado[128];
    // The expected line embeds the gateway end's descriptor, which differs per pair, so it is
    // formatted at run time.
    snprintf(esperado, sizeof esperado, c.linea.c_str(), par.a.fd());
    ASSERT_EQ(Textos().size(), n + 1);
    EXPECT_EQ(Textos().back(), esperado);
  }
}

TEST_F(Lector, CloseLinesFollowTheNoTraceList) {
  SinTraza(kIpPeer);
  Envia(par_.b.fd(), {0x13, 0xA4, 0x42});
  par_.b.cierra();
  EXPECT_EQ(Lee(), kLeidoError);
  EXPECT_TRUE(Diario().empty());
}

TEST_F(Lector, SilenceAfterTheLengthByte) {
  Envia(par_.b.fd(), {0x13});
  EXPECT_EQ(Lee(), kLeidoError);
  EXPECT_EQ(Textos(), std::vector<std::string>{"TimeOut recibiendo de Datos de Usuario (segundo caracter)"});
  // A timeout before the second byte sends nothing back to the peer.
  EXPECT_TRUE(NadaPendiente(par_.b.fd())) << "no release record at this stage";
}

TEST_F(Lector, SilenceInsideTheRecordEarnsARelease) {
  // Written whatever the no-trace list says.
  SinTraza(kIpPeer);
  Envia(par_.b.fd(), {0x13, 0xA4, 0x42, 0x01});
  EXPECT_EQ(Lee(), kLeidoError);
  // A timeout inside the record sends the peer a 12-byte release and journals both the timeout and
  // the release, even though the peer is on the no-trace list.
  EXPECT_EQ(prueba::LeeExacto(par_.b.fd(), 12),
            (Bytes{0x0B, 0x13, 0xFE, 0x01, 0x00, 0x00, 0x03, 0xE8, 0x00, 0x00, 0x00, 0x19}));
  EXPECT_EQ(Textos(), (std::vector<std::string>{"TimeOut recibiendo de Datos de Usuario",
                                                "Liberacion(diag:1, err:1000, ret:25).Time Out."}));
}

}  // namespace
