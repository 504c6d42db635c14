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
