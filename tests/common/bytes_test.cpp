// Big-endian integers in byte buffers: the byte order on the wire, and a read of
// what was written gives the value back.
#include "common/bytes/bytes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace mvl::bytes;

TEST(Bytes, SixteenBitsMostSignificantFirstAndBack) {
  const struct {
    uint16_t valor;
    uint8_t b0, b1;
  } filas[] = {{0, 0, 0}, {0x0102, 1, 2}, {0xFF00, 0xFF, 0}, {0xFFFF, 0xFF, 0xFF}};
  for (const auto& f : filas) {
    // One byte beyond each side shows that nothing else is written.
    uint8_t b[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    EscribeBE16(b + 1, f.valor);
    EXPECT_EQ(b[0], 0xAA);
    EXPECT_EQ(b[1], f.b0) << f.valor;
    EXPECT_EQ(b[2], f.b1) << f.valor;
    EXPECT_EQ(b[3], 0xAA);
    EXPECT_EQ(LeeBE16(b + 1), f.valor);
  }
}

TEST(Bytes, ThirtyTwoBitsMostSignificantFirstAndBack) {
  const struct {
    uint32_t valor;
    uint8_t b[4];
  } filas[] = {{0, {0, 0, 0, 0}},
               {0x01020304, {1, 2, 3, 4}},
               {0x80000000u, {0x80, 0, 0, 0}},
               {0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF}}};
  for (const auto& f : filas) {
    // An odd address: the helpers need no alignment.
    uint8_t b[6] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    EscribeBE32(b + 1, f.valor);
    EXPECT_EQ(b[0], 0xAA);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(b[1 + i], f.b[i]) << f.valor << " byte " << i;
    EXPECT_EQ(b[5], 0xAA);
    EXPECT_EQ(LeeBE32(b + 1), f.valor);

    std::string s = "x";
    AnadeBE32(s, f.valor);
    ASSERT_EQ(s.size(), 5u);
    EXPECT_EQ(LeeBE32(reinterpret_cast<const uint8_t*>(s.data()) + 1), f.valor);
  }
}

}  // namespace
