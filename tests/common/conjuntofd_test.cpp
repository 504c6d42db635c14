#include "common/sockets/conjuntofd.h"
#include "common/sockets/red.h"
#include "common/sockets/sockets.h"
#include "platform/errores.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>
#ifndef _WIN32
#include <fcntl.h>
#endif

namespace {

// Two connected sockets of this process.
struct Par {
  int s[2] = {-1, -1};
  Par() {
    EXPECT_EQ(TCP_Init(), 0);
    EXPECT_EQ(sockets::Par(s), 0);
  }
  ~Par() {
    sockets::Cierra(s[0]);
    sockets::Cierra(s[1]);
  }
  void Cierra(int i) { sockets::Cierra(std::exchange(s[i], -1)); }
};

}  // namespace

TEST(ConjuntoFd, AddRemoveKeepsOrderAndCap) {
  ConjuntoFd set;
  ConjuntoFdVacia(&set);
  ConjuntoFdAnade(5, &set, 1);
  ConjuntoFdAnade(7, &set, 1);
  ConjuntoFdAnade(5, &set, 1);  // already there
  ConjuntoFdAnade(9, &set, 3);  // both sets
  EXPECT_EQ(ConjuntoFdCuenta(&set, 1), 3);
  EXPECT_EQ(ConjuntoFdCuenta(&set, 2), 1);
  EXPECT_EQ(ConjuntoFdCuenta(&set, 3), 0);
  ConjuntoFdQuita(7, &set, 1);
  EXPECT_EQ(ConjuntoFdSocket(0, &set, 1), 5);
  EXPECT_EQ(ConjuntoFdSocket(1, &set, 1), 9);
  EXPECT_EQ(ConjuntoFdSocket(0, &set, 7), 0);
  EXPECT_TRUE(ConjuntoFdActivo(9, &set, 2));
  EXPECT_FALSE(ConjuntoFdActivo(9, &set, 3));
  ConjuntoFdQuita(9, &set, 0);
  EXPECT_FALSE(ConjuntoFdActivo(9, &set, 1));
  EXPECT_FALSE(ConjuntoFdActivo(9, &set, 2));
  for (int i = 0; i < 600; ++i) ConjuntoFdAnade(100 + i, &set, 1);
  EXPECT_EQ(ConjuntoFdCuenta(&set, 1), kMaxConjuntoFd);
}

TEST(PollFdSet, LeavesOnlyReadySocketsAndTimesOut) {
  Par a, b;
  ConjuntoFd set;
  ConjuntoFdVacia(&set);
  ConjuntoFdAnade(a.s[0], &set, 1);
  ConjuntoFdAnade(b.s[0], &set, 1);
  EXPECT_EQ(PollFdSet(&set, 10), 0);
  EXPECT_EQ(ConjuntoFdCuenta(&set, 1), 0);

  ASSERT_EQ(sockets::EnviaTodo(b.s[1], "x", 1).valor, 1);
  ConjuntoFdVacia(&set);
  ConjuntoFdAnade(a.s[0], &set, 1);
  ConjuntoFdAnade(b.s[0], &set, 1);
  EXPECT_EQ(PollFdSet(&set, -1), 1);
  EXPECT_FALSE(ConjuntoFdActivo(a.s[0], &set, 1));
  EXPECT_TRUE(ConjuntoFdActivo(b.s[0], &set, 1));

  a.Cierra(1);  // a peer's close makes the socket readable, as with select()
  ConjuntoFdVacia(&set);
  ConjuntoFdAnade(a.s[0], &set, 1);
  EXPECT_EQ(PollFdSet(&set, 1000), 1);
}

TEST(PollFdSet, ClosedSocketIsAnError) {
  int cerrado;
  {
    Par p;
    cerrado = p.s[0];
  }
  ConjuntoFd set;
  ConjuntoFdVacia(&set);
  ConjuntoFdAnade(cerrado, &set, 1);
  EXPECT_EQ(PollFdSet(&set, 10), -1);
  EXPECT_TRUE(sockets::NoEsSocket(sockets::UltimoError())) << sockets::UltimoError();
}

TEST(PollFdSet, DescriptorsAboveSelectLimit) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows gives socket handles no number to choose: select()'s limit there is a count of "
                  "sockets, which PollFdSet's 500 never reach";
#else
  Par s;
  int alto = fcntl(s.s[0], F_DUPFD, 1500);
  if (alto < 0) GTEST_SKIP() << "descriptor limit below 1500";
  ASSERT_EQ(sockets::EnviaTodo(s.s[1], "y", 1).valor, 1);
  ConjuntoFd set;
  ConjuntoFdVacia(&set);
  ConjuntoFdAnade(alto, &set, 1);
  EXPECT_EQ(PollFdSet(&set, 1000), 1);
  close(alto);
#endif
}

TEST(TcpInit, SecondCallReturnsAtOnce) {
  EXPECT_EQ(TCP_Init(), 0);
  EXPECT_EQ(TCP_Init(), 0);
}

// The write that finds the peer gone fails with the connection's error, never
// ending the process (SIGPIPE).  A Unix pair fails at the first write (EPIPE); a TCP
// connection (Windows) at a later one, once the peer's reset has come back.
TEST(EnviaTodo, ReportsFailureOnClosedPeer) {
  Par p;
  p.Cierra(1);
  char buf[64] = {};
  sockets::Resultado r{0, 0};
  for (int i = 0; i < 100 && r.err == 0; ++i) {
    r = sockets::EnviaTodo(p.s[0], buf, sizeof buf);
    if (r.err == 0) usleep(10000);
  }
  EXPECT_LT(r.valor, static_cast<ssize_t>(sizeof buf));
  EXPECT_TRUE(r.err == sockets::kErrRota || r.err == sockets::kErrReiniciada || r.err == sockets::kErrAbortada)
      << r.err;
}

// The system's own texts: compared literally only with the C library's own on Linux
// (Wine's wording is its own); on both, a text with no line break, and an unknown
// code leaves the last text as it was.
TEST(TextoErrorSistema, SystemTextsWithoutLineBreaks) {
  for (int codigo : {sockets::kErrRechazada, sockets::kErrTiempo, sockets::kErrNombre}) {
    const std::string texto = TextoErrorSistema(codigo);
    EXPECT_FALSE(texto.empty()) << codigo;
    EXPECT_EQ(texto.find_first_of("\r\n"), std::string::npos) << codigo << ": " << texto;
  }
#ifdef _WIN32
  const std::string antes = TextoErrorSistema(sockets::kErrRechazada);
  EXPECT_EQ(TextoErrorSistema(0x7FFFFF00), antes) << "a code the system has no text for";
#else
  EXPECT_STREQ(TextoErrorSistema(ENOENT), strerror(ENOENT));
  EXPECT_STREQ(TextoErrorSistema(EAI_NONAME), gai_strerror(EAI_NONAME));
#endif
}

// A connection given up while its owner still holds it: the owner's next wait finds it
// at once, and reading it gives nothing more (its end, or an error).
TEST(Sockets, DesechaDejaLaConexionTerminadaParaQuienEspera) {
  Par p;
  const char c = 'x';
  ASSERT_EQ(sockets::EnviaTodo(p.s[1], &c, 1).valor, 1);
  sockets::Desecha(p.s[0]);
  pollfd e = sockets::EntradaEspera(p.s[0], POLLIN);
  ASSERT_EQ(sockets::Espera(&e, 1, 2000), 1);
  EXPECT_NE(e.revents, 0);
  char buf[8];
  // What had come may still be read first; then nothing.
  sockets::Resultado r = sockets::Recibe(p.s[0], buf, sizeof buf);
  if (r.valor > 0) r = sockets::Recibe(p.s[0], buf, sizeof buf);
  EXPECT_LE(r.valor, 0);
}
