// The relay's steps in-process, on socket pairs: who is told what when a side ends,
// fails or cannot take all it is sent, which side goes first, and the trace line.
#include "gateway/relay.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "common/sockets/sockets.h"
#include "tests/support/proceso.h"
#include "tests/support/red.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

std::string Liberacion(int codigo) {
  const unsigned char r[12] = {0x0B, 0x13, 0xFE, static_cast<unsigned char>(codigo), 0, 0, 0x03, 0xE8, 0, 0, 0, 0x19};
  return std::string(reinterpret_cast<const char*>(r), sizeof r);
}

// A connected pair: `pasarela` is the gateway's end, `par` the far side's.
struct Par {
  Socket pasarela;
  Socket par;
  Par() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    pasarela = Socket(sv[0]);
    par = Socket(sv[1]);
  }
};

// Every test runs in a fresh working directory: the journal is "log.txt" there.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    antes_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.ruta());
  }
  void TearDown() override { std::filesystem::current_path(antes_); }
  std::string Diario() const { return dir_.Lee("log.txt"); }

  const ClaveLog clave_{"A1234567B", "B7123456X", "APPLI1"};
  prueba::DirTemporal dir_;
  std::filesystem::path antes_;
  char buffer_[kLargoPaquete]{};
};

TEST_F(RelayTest, AReadIsPassedOnWholeAndNeverMoreThanFiveThousandBytes) {
  Par fuera, host;
  const std::string datos(12000, 'x');
  ASSERT_TRUE(prueba::EnviaTodo(fuera.par.fd(), datos));
  EXPECT_EQ(LeeryEnviarPaquete(fuera.pasarela.fd(), host.pasarela.fd(), kDeFueraAHost, &clave_, buffer_), 5000);
  EXPECT_EQ(prueba::RecibeN(host.par.fd(), 5000, 1s), datos.substr(0, 5000));
}

TEST_F(RelayTest, TheEndOfEachSideIsToldAsItsDirectionRequires) {
  struct Caso {
    const char* motivo;
    int direccion;
    bool reset;           // the side ends with an error instead of a close
    std::string aviso;    // what the other side (the host, for direction 2) gets
    const char* diario;
  };
  const Caso casos[] = {
      {"outside closes", kDeFueraAHost, false, Liberacion(5), "Recibido close de fuera. Se envia liberacion al host"},
      {"outside fails", kDeFueraAHost, true, Liberacion(6), "Recibido error de fuera: ("},
      {"host closes", kDeHostAFuera, false, "", "Recibido close del host"},
      {"host fails", kDeHostAFuera, true, "", "Enviar Paquete. Recibido error del host: ("},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.motivo);
    Par desde, hacia;
    if (c.reset) {
      // A socket closed with unread data resets its peer.
      ASSERT_TRUE(prueba::EnviaTodo(desde.pasarela.fd(), "unread"));
    }
    desde.par.cierra();
    EXPECT_EQ(LeeryEnviarPaquete(desde.pasarela.fd(), hacia.pasarela.fd(), c.direccion, &clave_, buffer_), -1);
    hacia.pasarela.cierra();
    EXPECT_EQ(prueba::RecibeHastaCierre(hacia.par.fd(), 1s), c.aviso);
    EXPECT_THAT(Diario(), HasSubstr(c.diario));
  }
}

// The receiver takes part of a read and then goes away: the rest cannot be sent, and
// the connection has failed.  A host whose partner cannot be written to is told.
TEST_F(RelayTest, ASendThatEndsShortForGoodFailsTheCallAndTellsTheHost) {
  Par host, fuera;
  const int minimo = 1;  // the kernel raises it to its own minimum, well under 5000 bytes
  ASSERT_EQ(setsockopt(fuera.pasarela.fd(), SOL_SOCKET, SO_SNDBUF, &minimo, sizeof minimo), 0);
  ASSERT_TRUE(prueba::EnviaTodo(host.par.fd(), std::string(5000, 'h')));
  int resultado = 0;
  std::thread relay([&] {
    resultado = LeeryEnviarPaquete(host.pasarela.fd(), fuera.pasarela.fd(), kDeHostAFuera, &clave_, buffer_);
  });
  pollfd p{fuera.par.fd(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);  // part of the read has gone
  fuera.par.cierra();
  relay.join();
  EXPECT_EQ(resultado, -1);
  EXPECT_THAT(Diario(), ::testing::ContainsRegex("mvlproxy: send [0-9]+ of 5000 bytes"));
  EXPECT_THAT(Diario(), HasSubstr("Enviar Datos. Recibido error al enviar fuera: ("));
  EXPECT_EQ(prueba::RecibeN(host.par.fd(), 12, 1s), Liberacion(4));
}

TEST_F(RelayTest, WhenBothSidesAreReadyTheAcceptedSideGoesFirst) {
  Par aceptado, destino;
  DatosAccept a{aceptado.pasarela.fd(), "127.0.0.1", 0};
  DatosAccept d{destino.pasarela.fd(), "127.0.0.2", 1};
  ASSERT_TRUE(prueba::EnviaTodo(aceptado.par.fd(), "from the partner"));
  ASSERT_TRUE(prueba::EnviaTodo(destino.par.fd(), "from the host"));
  ASSERT_EQ(ManejaSocketsConnectTh(&a, &d, &clave_), 1);
  EXPECT_EQ(prueba::RecibeN(destino.par.fd(), 16, 1s), "from the partner");
  EXPECT_TRUE(prueba::RecibeN(aceptado.par.fd(), 1, 0ms).empty()) << "the host's bytes wait for the next step";
  ASSERT_EQ(ManejaSocketsConnectTh(&a, &d, &clave_), 1);
  EXPECT_EQ(prueba::RecibeN(aceptado.par.fd(), 13, 1s), "from the host");
}

TEST_F(RelayTest, TheTraceLineMarksTheHostsEnd) {
  DatosAccept socio{7, "10.0.0.1", 0};
  DatosAccept host{9, "192.168.1.10", 1};
  TrazaConexion("Con", &socio, &host, 3, &clave_);
  host.esHost = 0;
  socio.esHost = 1;
  TrazaConexion("Des", &socio, &host, 2, &clave_);
  EXPECT_THAT(Diario(), HasSubstr("Con 10.0.0.1:7-192.168.1.10:9(H) T:3 (Loc:A1234567B, Rem:B7123456X, Apl:APPLI1)\n"));
  EXPECT_THAT(Diario(), HasSubstr("Des 10.0.0.1:7(H)-192.168.1.10:9 T:2 (Loc:A1234567B, Rem:B7123456X, Apl:APPLI1)\n"));
}

}  // namespace
