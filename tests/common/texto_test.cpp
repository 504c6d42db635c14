// Integers from settings' texts: atoi's reading, held within int.
#include "common/texto/entero.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

TEST(EnteroAcotado, ReadsAsAtoiAndHoldsWithinInt) {
  const struct {
    const char* texto;
    int valor;
  } filas[] = {
      {"8000", 8000},
      {"  42", 42},          // leading blanks are skipped
      {"-7", -7},
      {"+9", 9},
      {"12abc", 12},         // the leading number counts, the rest does not
      {"abc", 0},            // no number at all
      {"", 0},
      {"2147483647", INT_MAX},
      {"2147483648", INT_MAX},             // one past int: the nearest int
      {"99999999999999999999999", INT_MAX},  // past long too
      {"-2147483649", INT_MIN},
  };
  for (const auto& f : filas) EXPECT_EQ(mvl::texto::EnteroAcotado(f.texto), f.valor) << '"' << f.texto << '"';
}

}  // namespace

TEST(EnteroEstricto, TheWholeTextAndNothingButANumberInRange) {
  struct Caso {
    const char* texto;
    bool ok;
    long valor;
  } casos[] = {
      {"42", true, 42},
      {"  -7", true, -7},   // blanks before it and a sign are a number's
      {"+3", true, 3},
      {"0", true, 0},
      {"100", true, 100},   // the bound itself
      {"101", false, 0},    // above the range
      {"-11", false, 0},    // below it
      {"12abc", false, 0},  // something after the digits
      {"12 ", false, 0},
      {"", false, 0},
      {"abc", false, 0},
      {"99999999999999999999999", false, 0},  // beyond long
  };
  for (const Caso& c : casos) {
    long v = 123456;
    EXPECT_EQ(mvl::texto::EnteroEstricto(c.texto, -10, 100, &v), c.ok) << c.texto;
    EXPECT_EQ(v, c.ok ? c.valor : 123456) << c.texto << ": a refusal leaves the value alone";
  }
  long v = 5;
  EXPECT_FALSE(mvl::texto::EnteroEstricto(nullptr, 0, 10, &v));
  EXPECT_EQ(v, 5);
}
