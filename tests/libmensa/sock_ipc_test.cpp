// The transport's frames and reads over socket pairs: the header layout, the
// writer's and the reader's length rules, and what a bad frame does.
#include "libmensa/sock_ipc.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#ifndef _WIN32
#include <fcntl.h>
#endif

#include "common/alarma/alarma.h"
#include "common/sockets/red.h"
#include "common/sockets/sinespera.h"
#include "common/sockets/sockets.h"
#include "common/tiempos/tiempos.h"
#include "platform/entorno.h"
#include "tests/libmensa/par_ipc.h"
#include "tests/support/en_proceso.h"

namespace {

using namespace prueba;
using namespace std::chrono_literals;

bool Abierto(int fd) { return SocketAbierto(fd); }

// The failure a write meets once the peer has gone: Linux's socket pair answers the
// first write at once (EPIPE); a TCP connection (Windows) a later one, once the
// peer's reset has come back, which a read then sees.
void EsperaFinDelPar(int fd) {
#ifdef _WIN32
  sockets::EnviaTodo(fd, "x", 1);
  char c;
  EsperaHasta([&] { return sockets::RecibeSinEspera(fd, &c, 1).valor <= 0 && !sockets::Bloquearia(sockets::UltimoError()); });
#else
  (void)fd;
#endif
}

class ParDeSockets : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ParSockets(s_)); }
  void TearDown() override {
    for (int fd : s_)
      if (Abierto(fd)) sockets::Cierra(fd);
  }
  void Escribe(const std::string& b) {
    ASSERT_EQ(sockets::EnviaTodo(s_[1], b.data(), b.size()).valor, static_cast<ssize_t>(b.size()));
  }
  std::string Lee(size_t n) { return RecibeN(s_[1], n); }
  int s_[2];
};

TEST_F(ParDeSockets, ReadSocketTakesLengthsThatCountThePrefix) {
  const struct {
    const char* nombre;
    uint32_t prefijo;
    size_t cuerpo;   // bytes written after the prefix
    bool cierra;     // the writer closes after them
    int resultado;
    bool sigue;      // the connection goes on (else it has ended: the caller closes it)
    const char* linea;  // the error line, or null for none
  } filas[] = {
      {"header only", 20, 16, false, 16, true, nullptr},
      {"maximum payload", 4116, 4112, false, 4112, true, nullptr},
      {"counted without the prefix", 16, 16, false, 0, false, "longitud de mensaje invalida 12 (max=4112)\n\n"},
      {"one byte too long", 4117, 0, false, 0, false, "longitud de mensaje invalida 4113 (max=4112)\n\n"},
      {"below 4 wraps", 3, 0, false, 0, false, "longitud de mensaje invalida -1 (max=4112)\n\n"},
      {"closed between prefix and body", 100, 10, true, 0, false, nullptr},
      {"closed before the prefix", 0, 0, true, 0, false, nullptr},
  };
  for (const auto& f : filas) {
    SCOPED_TRACE(f.nombre);
    TearDown();
    SetUp();
    if (!(f.cierra && f.prefijo == 0)) {
      std::string b;
      mvl::bytes::AnadeBE32(b, f.prefijo);
      b += std::string(f.cuerpo, 'b');
      Escribe(b);
    }
    if (f.cierra) sockets::Cierra(s_[1]);
    CapturaStderr err;
    unsigned char buf[kIpcMaxFrame];
    bool terminada = true;
    EXPECT_EQ(PollOne(s_[0], buf, kIpcMaxFrame, -1, &terminada), f.resultado);
    EXPECT_EQ(terminada, !f.sigue);
    EXPECT_TRUE(Abierto(s_[0])) << "the reader never closes: the queue API does, after the registry";
    if (f.linea != nullptr) {
      EXPECT_NE(err.Texto().find("[.\\sock_ipc] ReadSocket(" + std::to_string(s_[0]) + "): " + f.linea),
                std::string::npos)
          << err.Texto();
    } else {
      EXPECT_EQ(err.Texto(), "");
    }
  }
}

TEST_F(ParDeSockets, FramesAreWrittenWithTheWritersLength) {
  unsigned char frame[MinMsgLn + 5];
  CodificaCabecera({0, 130, 'N', 9}, frame);
  memcpy(frame + MinMsgLn, "hola!", 5);
  EXPECT_EQ(SendFrame(s_[0], frame, sizeof frame), 0);
  std::string b = Lee(4 + sizeof frame);
  ASSERT_EQ(b.size(), 4 + sizeof frame);
  EXPECT_EQ(mvl::bytes::LeeBE32(reinterpret_cast<const unsigned char*>(b.data())), 21u);
  EXPECT_EQ(b.substr(4), std::string(reinterpret_cast<char*>(frame), sizeof frame));

  EXPECT_EQ(SendControl(s_[0], 65536 + 4, 'N', 0), 0);
  b = Lee(20);
  ASSERT_EQ(b.size(), 20u);
  const auto* u = reinterpret_cast<const unsigned char*>(b.data());
  EXPECT_EQ(mvl::bytes::LeeBE32(u), 16u);
  EXPECT_EQ(mvl::bytes::LeeBE32(u + 8), 4u) << "the ID goes out as its low 16 bits";
  EXPECT_EQ(mvl::bytes::LeeBE32(u + 12), static_cast<uint32_t>('N'));
  EXPECT_EQ(mvl::bytes::LeeBE32(u + 16), 0u);
}

TEST_F(ParDeSockets, AFailedSendIsReportedWithTheSystemText) {
  sockets::Cierra(s_[1]);
  EsperaFinDelPar(s_[0]);
  CapturaStderr err;
  unsigned char frame[MinMsgLn] = {};
  EXPECT_EQ(SendFrame(s_[0], frame, MinMsgLn), -1);
  EXPECT_EQ(SendControl(s_[0], 2, 'N', 1), -1);
  // The connection's error: EPIPE on Linux; a reset or abort on Windows.
  const std::regex linea("\\[\\.\\\\sock_ipc\\] : send error \\(QId=" + std::to_string(s_[0]) +
                         "\\)\\.\n\terrno = ([0-9]+)\\. ");
  const std::string t = err.Texto();
  int lineas = 0;
  for (auto it = std::sregex_iterator(t.begin(), t.end(), linea); it != std::sregex_iterator(); ++it, ++lineas) {
    const int codigo = std::stoi((*it)[1]);
    EXPECT_TRUE(codigo == sockets::kErrRota || codigo == sockets::kErrReiniciada || codigo == sockets::kErrAbortada)
        << codigo;
  }
  EXPECT_EQ(lineas, 2) << t;
  EXPECT_TRUE(Abierto(s_[0])) << "a failed send leaves the socket alone";
}

TEST(SockIpc, AFrameCutShortForGoodIsAFailureNeverASend) {
#ifdef _WIN32
  GTEST_SKIP() << "the fill levels come from a Unix socket pair's small send buffer, which Windows does not have";
#else
  // A small send buffer and a peer that never reads: depending on how full the
  // connection already is, a frame goes whole, in part, or not at all before the
  // send time runs out.
  const std::regex corto(R"(send ([0-9]+) of 4112 bytes \(QId=)");
  int cortos = 0, fallidos = 0, enteros = 0;
  for (int previo = 0; previo <= 8000; previo += 250) {
    SCOPED_TRACE(previo);
    int s[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
    int sb = 4096;
    setsockopt(s[0], SOL_SOCKET, SO_SNDBUF, &sb, sizeof sb);
    std::string relleno(static_cast<size_t>(previo), 'r');
    ssize_t puesto = previo > 0 ? send(s[0], relleno.data(), relleno.size(), MSG_DONTWAIT) : 0;
    if (puesto < 0) puesto = 0;
    unsigned char frame[kIpcMaxFrame] = {};
    CapturaStderr err;
    const auto inicio = Reloj::now();
    const int rc = SendFrame(s[0], frame, kIpcMaxFrame, 50ms);
    EXPECT_LT(Reloj::now() - inicio, 5s) << "the send is bounded by its deadline";
    fcntl(s[1], F_SETFL, O_NONBLOCK);
    size_t llegado = 0;
    char buf[65536];
    for (ssize_t r; (r = read(s[1], buf, sizeof buf)) > 0;) llegado += static_cast<size_t>(r);
    const bool entero = llegado == static_cast<size_t>(puesto) + 4 + kIpcMaxFrame;
    EXPECT_EQ(rc == 0, entero) << err.Texto();
    std::smatch m;
    const std::string t = err.Texto();
    if (std::regex_search(t, m, corto)) {
      ++cortos;
      EXPECT_LT(std::stoi(m[1]), kIpcMaxFrame);
      EXPECT_EQ(rc, kEnvioVencido);
    } else if (t.find("send error (QId=") != std::string::npos) {
      ++fallidos;
      EXPECT_NE(t.find("errno = " + std::to_string(EWOULDBLOCK) + ". "), std::string::npos) << t;
      EXPECT_EQ(rc, kEnvioVencido);
    }
    enteros += entero;
    close(s[0]);
    close(s[1]);
  }
  EXPECT_GT(cortos, 0) << "some fill level cuts a frame short";
  EXPECT_GT(fallidos, 0);
  EXPECT_GT(enteros, 0);
#endif
}

TEST_F(ParDeSockets, AShortReadIsLoggedAndTheFrameWaitedFor) {
  EnProcesoPropio([this] {
    const DirTemporal dir;
    const std::string log = dir / "recv.log";
    AlarmaInit(1, log.c_str());
    const std::string frame = ArmaFrame(0, 0, 0, "ok");
    Escribe(frame.substr(0, 2));
    std::thread resto([&] {
      // The rest is written only once the short read has been logged.
      ASSERT_TRUE(EsperaHasta([&] { return LeeTexto(log).find("recv(4) rc=2") != std::string::npos; }, 10s));
      Escribe(frame.substr(2));
    });
    unsigned char buf[kIpcMaxFrame];
    EXPECT_EQ(ReadSocket(s_[0], buf, kIpcMaxFrame), 18);
    resto.join();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf) + 16, 2), "ok");
    EXPECT_NE(LeeTexto(log).find("[IPC][QID " + std::to_string(s_[0]) + "]: recv(4) rc=2\n"), std::string::npos);
  });
}

// Half a frame is kept for the next call, which goes on where it stopped; a frame is
// never read past its end, so the next one stays in the socket.
TEST_F(ParDeSockets, AFrameComesInPiecesAndIsTakenUpAgain) {
  std::string dos;
  for (const char* carga : {"primero", "dos"}) dos += ArmaFrame(0, 0, 0, carga);
  unsigned char buf[kIpcMaxFrame];
  bool terminada = true;
  for (size_t corte : {size_t{1}, size_t{4}, size_t{10}, size_t{26}}) {
    SCOPED_TRACE(corte);
    Escribe(dos.substr(0, corte));
    EXPECT_EQ(PollOne(s_[0], buf, kIpcMaxFrame, 0, &terminada), 0) << "not whole: nothing yet";
    EXPECT_FALSE(terminada);
    Escribe(dos.substr(corte));
    EXPECT_EQ(PollOne(s_[0], buf, kIpcMaxFrame, 0, &terminada), 23);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf) + 16, 7), "primero");
    EXPECT_EQ(PollOne(s_[0], buf, kIpcMaxFrame, 0, &terminada), 19);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf) + 16, 3), "dos");
    EXPECT_FALSE(terminada);
  }
}

// The rest of a frame that never comes ends the connection once the rest-of-frame
// time (scaled here) has passed since its first byte.
TEST_F(ParDeSockets, TheRestOfAFrameThatNeverComesEndsTheConnection) {
  EnProcesoPropio([this] {
    plataforma::PonVariable("MVL_TIMESCALE", "50");
    const auto plazo = mvl::tiempos::Escalado(mvl::tiempos::kRestoTramaIpc);
    // The prefix of a frame of 104 payload bytes, and 6 bytes of its body.
    const std::string b = ArmaFrame(0, 0, 0, std::string(104, 'x')).substr(0, kIpcPrefijo);
    Escribe(b + std::string(6, 'x'));
    CapturaStderr err;
    unsigned char buf[kIpcMaxFrame];
    bool terminada = false;
    const auto inicio = Reloj::now();
    EXPECT_EQ(PollOne(s_[0], buf, kIpcMaxFrame, -1, &terminada), 0);
    EXPECT_TRUE(terminada);
    EXPECT_GE(Reloj::now() - inicio, plazo - 20ms);
    EXPECT_NE(err.Texto().find("[.\\sock_ipc] ReadSocket(" + std::to_string(s_[0]) + "): trama incompleta 6 de 120 bytes\n"),
              std::string::npos)
        << err.Texto();
    // A wait with a time-out shorter than what is left of the frame's time keeps it.
    Escribe(b + "y");
    EXPECT_EQ(PollOne(s_[0], buf, kIpcMaxFrame, 0, &terminada), 0);
    EXPECT_FALSE(terminada);
  });
}

TEST_F(ParDeSockets, PollOneWaitsReadsOrFails) {
  unsigned char buf[kIpcMaxFrame];
  bool terminada = true;
  EXPECT_EQ(PollOne(s_[0], buf, kIpcMaxFrame, 0, &terminada), 0) << "nothing there, no wait";
  EXPECT_FALSE(terminada);
  Escribe(ArmaFrame(0, 0, 0, "xyz"));
  EXPECT_EQ(PollOne(s_[0], buf, kIpcMaxFrame, -1, &terminada), 19);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf) + 16, 3), "xyz");
  int muerto;
  {
    int otro[2];
    ASSERT_TRUE(ParSockets(otro));
    sockets::Cierra(otro[1]);
    sockets::Cierra(muerto = otro[0]);
  }
  CapturaStderr err;
  EXPECT_LT(PollOne(muerto, buf, kIpcMaxFrame, 0, &terminada), 0);
  EXPECT_FALSE(terminada) << "a handle that is gone is not the caller's to close";
  EXPECT_EQ(err.Texto(), "") << "a handle that is no socket is not reported";
}

TEST_F(ParDeSockets, PollQueueTellsWhetherTheSocketCanBeWritten) {
  EXPECT_EQ(PollQueue(s_[0], 100), 1);
  EXPECT_EQ(PollQueue(s_[0], -1), 1) << "a negative time does not wait";
  // Fill the connection until a write would block and stays so: a TCP connection
  // (Windows) moves what was written on to the peer's side meanwhile, making room.
  sockets::NoBloqueante(s_[0], true);
  std::string lleno(65536, 'f');
  for (int i = 0; i < 10000; ++i) {
    if (sockets::EnviaSinEspera(s_[0], lleno.data(), lleno.size()).valor <= 0 && PollQueue(s_[0], 50) == 0) break;
  }
  EXPECT_EQ(PollQueue(s_[0], 0), 0);
  EXPECT_EQ(PollQueue(s_[0], -5), 0);
  EXPECT_EQ(PollQueue(s_[0], static_cast<int>(mvl::tiempos::Escalado(100ms).count())), 0);
}

TEST(SockIpc, PortZeroIsRefusedWithTheBindLine) {
  ASSERT_EQ(TCP_Init(), 0);  // as CreateMsgQueue does first
  CapturaStderr err;
  EXPECT_EQ(OpenQueueListener(0), -1);
  EXPECT_NE(err.Texto().find("[.\\sock_ipc] : bind error.\n\terrno=" + std::to_string(sockets::kErrInvalido) + ". "),
            std::string::npos)
      << err.Texto();
}

TEST(SockIpc, LingerThatCannotBeSetIsReportedAndTheCloseGoesOn) {
#ifdef _WIN32
  const int fd = 0x7FFFFF00;  // no handle of this process
#else
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
#endif
  CapturaStderr err;
  errno = 0;
  CloseSocket(fd, true);
  EXPECT_EQ(errno, 0);
  char buf[256];
  std::string texto = sockets::TextoError(sockets::kErrNoSocket, buf, sizeof buf);
  while (!texto.empty() && (texto.back() == '\n' || texto.back() == '\r')) texto.pop_back();
  EXPECT_EQ(err.Texto(), "set so_linger " + texto + "\n");
  EXPECT_FALSE(Abierto(fd));
}

}  // namespace
