#include "common/strutils/strutils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(Recorta, CutsBothEndsInPlace) {
  char s[] = "  abc \r";
  char* r = Recorta(s, 7);
  EXPECT_STREQ(r, "abc");
  EXPECT_EQ(r, s + 2);
  EXPECT_EQ(s[5], '\0');  // the NUL lands right after the c
}

TEST(Recorta, EmptyAndAllBlank) {
  char vacia[] = "";
  EXPECT_EQ(Recorta(vacia, 0), vacia);
  char blancos[] = "   ";
  EXPECT_STREQ(Recorta(blancos, 3), "");
}

TEST(Recorta, OnlyTheFirstLenCharactersAreLookedAt) {
  char s[] = "ab  cd";
  EXPECT_STREQ(Recorta(s, 4), "ab");
  char t[] = "abc  ";
  EXPECT_STREQ(Recorta(t, 3), "abc  ");  // last of the 3 is not blank: nothing written
}

TEST(RecortaDeathTest, NullOrNegativeLengthStops) {
  char s[] = "x";
  EXPECT_DEATH(Recorta(nullptr, 1), "string != NULL && len >= 0");
  EXPECT_DEATH(Recorta(s, -1), "strutils");
}

TEST(CopiaAcotada, CutsToFieldSizeMinusOne) {
  char dst[12];
  std::memset(dst, 'x', sizeof dst);
  CopiaAcotada(dst, "123456789012", 10);
  EXPECT_STREQ(dst, "123456789");
  EXPECT_EQ(dst[9], '\0');
  EXPECT_EQ(dst[10], 'x');  // nothing written past the field
}

TEST(CopiaAcotada, ShortSourceIsNulFilled) {
  char dst[8];
  std::memset(dst, 'x', sizeof dst);
  CopiaAcotada(dst, "ab", 8);
  for (int i = 2; i < 8; ++i) EXPECT_EQ(dst[i], '\0') << i;
}

TEST(EsBlancoYMayusculas, Basics) {
  EXPECT_EQ(EsBlanco(""), 1);
  EXPECT_EQ(EsBlanco(" \t\r\n\v\f"), 1);
  EXPECT_EQ(EsBlanco("  x "), 0);
  char s[] = "abc-Ñz9";
  Mayusculas(s);
  EXPECT_EQ(std::string(s).substr(0, 4), "ABC-");
}

TEST(BcdADigitos, Table) {
  const unsigned char bien[] = {0x12, 0x34, 0x56, 0x78};
  const unsigned char mal[] = {0x1A, 0x34};
  struct Caso {
    const unsigned char* bcd;
    int n, cap, esperado;
    const char* salida;  // the bytes expected at the start of out
  } casos[] = {
      {bien, 8, 10, 8, "12345678"},
      {bien, 8, 8, 8, "12345678"},  // cap counts digits only: NUL still goes to out[8]
      {bien, 8, 7, -1, "########"}, // too small: nothing written
      {mal, 4, 4, -1, "1#"},        // stops at the first half above 9, digit 1 stays
      {bien, 3, 3, 3, "123"},       // odd count ends on a high half
  };
  for (const auto& c : casos) {
    char out[12];
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(BcdADigitos(c.bcd, c.n, c.cap, out), c.esperado);
    EXPECT_EQ(std::string(out, std::strlen(c.salida)), c.salida);
    if (c.esperado > 0) {
      EXPECT_EQ(out[c.n], '\0');
    }
  }
}
