// The system's one way of asking the resolver: IPv4 stream addresses, listening
// addresses, and the error code of a name that does not resolve.
#include "common/sockets/red.h"
#include "common/sockets/resolucion.h"

#include <gtest/gtest.h>

namespace {

std::string Texto(const sockaddr_in& d) {
  char t[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &d.sin_addr, t, sizeof t) != nullptr ? t : "";
}

TEST(Resolucion, NamesDottedTextsAndListeningAddresses) {
  std::vector<sockaddr_in> dirs;
  ASSERT_EQ(sockets::ResuelveIPv4("127.0.0.9", 7777, &dirs), 0);
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(Texto(dirs[0]), "127.0.0.9");
  EXPECT_EQ(ntohs(dirs[0].sin_port), 7777);

  // /etc/hosts answers for localhost.
  ASSERT_EQ(sockets::ResuelveIPv4("localhost", 80, &dirs), 0);
  EXPECT_EQ(Texto(dirs.front()), "127.0.0.1");

  // For listening, no address means every local one.
  ASSERT_EQ(sockets::ResuelveIPv4("", 9000, &dirs, true), 0);
  EXPECT_EQ(Texto(dirs.front()), "0.0.0.0");

  // A name that does not resolve leaves nothing and says why.
  dirs.assign(3, sockaddr_in{});
  const int rc = sockets::ResuelveIPv4("no-existe.invalid", 80, &dirs);
  EXPECT_NE(rc, 0);
  EXPECT_NE(gai_strerror(rc), nullptr);
  EXPECT_TRUE(dirs.empty());
}

}  // namespace
