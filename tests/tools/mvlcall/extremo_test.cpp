/*
 * Checks that PartirDireccion splits "host:port" and refuses a missing colon, host or port, a port
 * over 65535, or non-digits.
 */
#include "tools/mvlcall/extremo.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MvlcallDireccion, HostAndPort) {
  std::string h;
  uint16_t p = 0;
  ASSERT_TRUE(extremo::PartirDireccion("127.0.0.1:7777", &h, &p));
  EXPECT_EQ(h, "127.0.0.1");
  EXPECT_EQ(p, 7777);
  for (const char* malo : {"127.0.0.1", ":7777", "host:", "host:65536", "host:7a"})
    EXPECT_FALSE(extremo::PartirDireccion(malo, &h, &p)) << malo;
}

}  // namespace
