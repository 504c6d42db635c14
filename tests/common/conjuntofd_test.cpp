#include "common/sockets/conjuntofd.h"
#include "common/sockets/sockets.h"
#include "platform/errores.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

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
  int a[2], b[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
  ConjuntoFd set;
  ConjuntoFdVacia(&set);
  ConjuntoFdAnade(a[0], &set, 1);
  ConjuntoFdAnade(b[0], &set, 1);
  EXPECT_EQ(PollFdSet(&set, 10), 0);
  EXPECT_EQ(ConjuntoFdCuenta(&set, 1), 0);

  ASSERT_EQ(write(b[1], "x", 1), 1);
  ConjuntoFdVacia(&set);
  ConjuntoFdAnade(a[0], &set, 1);
  ConjuntoFdAnade(b[0], &set, 1);
  EXPECT_EQ(PollFdSet(&set, -1), 1);
  EXPECT_FALSE(ConjuntoFdActivo(a[0], &set, 1));
  EXPECT_TRUE(ConjuntoFdActivo(b[0], &set, 1));

  close(a[1]);  // a peer's close makes the socket readable, as with select()
  ConjuntoFdVacia(&set);
  ConjuntoFdAnade(a[0], &set, 1);
  EXPECT_EQ(PollFdSet(&set, 1000), 1);
  close(a[0]);
  close(b[0]);
  close(b[1]);
}

TEST(PollFdSet, ClosedDescriptorIsAnError) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);
  close(p[1]);
  ConjuntoFd set;
  ConjuntoFdVacia(&set);
  ConjuntoFdAnade(p[0], &set, 1);
  EXPECT_EQ(PollFdSet(&set, 10), -1);
}

TEST(PollFdSet, DescriptorsAboveSelectLimit) {
  int s[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
  int alto = fcntl(s[0], F_DUPFD, 1500);
  if (alto < 0) GTEST_SKIP() << "descriptor limit below 1500";
  ASSERT_EQ(write(s[1], "y", 1), 1);
  ConjuntoFd set;
  ConjuntoFdVacia(&set);
  ConjuntoFdAnade(alto, &set, 1);
  EXPECT_EQ(PollFdSet(&set, 1000), 1);
  close(alto);
  close(s[0]);
  close(s[1]);
}

TEST(TcpInit, SecondCallReturnsAtOnce) {
  EXPECT_EQ(TCP_Init(), 0);
  EXPECT_EQ(TCP_Init(), 0);
}

TEST(EnviaTodo, ReportsFailureOnClosedPeer) {
  ASSERT_EQ(TCP_Init(), 0);
  int s[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
  close(s[1]);
  char buf[64] = {};
  sockets::Resultado r = sockets::EnviaTodo(s[0], buf, sizeof buf);
  EXPECT_EQ(r.valor, 0);
  EXPECT_EQ(r.err, EPIPE);
  close(s[0]);
}

TEST(TextoErrorSistema, ErrnoAndResolverCodes) {
  EXPECT_STREQ(TextoErrorSistema(ENOENT), strerror(ENOENT));
  EXPECT_STREQ(TextoErrorSistema(EAI_NONAME), gai_strerror(EAI_NONAME));
}
