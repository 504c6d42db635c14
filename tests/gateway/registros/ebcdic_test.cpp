// The two code-page tables: the telling rows of IBM-284, one-to-one, each the
// other's inverse.
#include "gateway/ebcdic.h"

#include <gtest/gtest.h>

#include <array>
#include <set>

namespace {

// Every byte value once, in order, with index i holding i; converting the whole array applies a
// table to each possible input, and an unconverted copy serves as the identity to compare against.
std::array<unsigned char, 256> Todos() {
  std::array<unsigned char, 256> a;
  for (int i = 0; i < 256; ++i) a[i] = static_cast<unsigned char>(i);
  return a;
}

TEST(Ebcdic, TellingRows) {
  struct Caso {
    unsigned char iso;
    unsigned char ebcdic;
  } casos[] = {
      {'0', 0xF0}, {'9', 0xF9}, {'A', 0xC1}, {'I', 0xC9}, {'J', 0xD1}, {'R', 0xD9}, {'S', 0xE2}, {'Z', 0xE9},
      {'.', 0x4B}, {'-', 0x60}, {' ', 0x40}, {'#', 0x69}, {0xD1, 0x7B},  // 'Ñ'
      {'[', 0x4A}, {']', 0x5A}, {'a', 0x81}, {'z', 0xA9}, {0x00, 0x00}, {'\n', 0x25},
  };
  // Each case converts one byte forward and then back in the same variable, so both directions are
  // checked from the same starting value and a failure names the value it came from.
  for (const Caso& c : casos) {
    unsigned char b = c.iso;
    AsciiAEbcdic(&b, 1);
    EXPECT_EQ(b, c.ebcdic) << "ISO " << int(c.iso);
    EbcdicAAscii(&b, 1);
    EXPECT_EQ(b, c.iso) << "back from EBCDIC " << int(c.ebcdic);
  }
}

TEST(Ebcdic, WholeRowsOfLettersAndDigits) {
  unsigned char texto[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const unsigned char esperado[] = {0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xC1, 0xC2,
                                    0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5,
                                    0xD6, 0xD7, 0xD8, 0xD9, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9};
  // The literal carries a terminating zero that the expected bytes lack, so texto is one longer;
  // this keeps the two lists in step at compile time.
  static_assert(sizeof esperado == sizeof texto - 1);
  // Only the 36 characters are converted; the terminator at texto[36] is left out of the count and
  // must stay 0.
  AsciiAEbcdic(texto, sizeof esperado);
  for (size_t i = 0; i < sizeof esperado; ++i) EXPECT_EQ(texto[i], esperado[i]) << i;
  EXPECT_EQ(texto[sizeof esperado], 0) << "only the given count is converted";
}

TEST(Ebcdic, EachTableIsOneToOne) {
  auto a = Todos();
  AsciiAEbcdic(a.data(), a.size());
  // 256 distinct outputs from 256 inputs means no two bytes share an image: each table is a
  // permutation of 0..255.
  EXPECT_EQ(std::set<unsigned char>(a.begin(), a.end()).size(), 256u);
  auto e = Todos();
  EbcdicAAscii(e.data(), e.size());
  EXPECT_EQ(std::set<unsigned char>(e.begin(), e.end()).size(), 256u);
}

TEST(Ebcdic, EachIsTheOthersInverse) {
  auto ida = Todos();
  AsciiAEbcdic(ida.data(), ida.size());
  EbcdicAAscii(ida.data(), ida.size());
  EXPECT_EQ(ida, Todos());
  auto vuelta = Todos();
  EbcdicAAscii(vuelta.data(), vuelta.size());
  AsciiAEbcdic(vuelta.data(), vuelta.size());
  EXPECT_EQ(vuelta, Todos());
}

}  // namespace
