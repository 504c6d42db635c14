#include "common/tiempos/tiempos.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

// The scale is read once per process; ctest runs this binary without MVL_TIMESCALE
// unless the caller sets it, so check the relation rather than a fixed value.
TEST(Tiempos, ScaledWaitsDivideByTheScaleAndStayPositive) {
  int e = mvl::tiempos::Escala();
  ASSERT_GE(e, 1);
  EXPECT_EQ(mvl::tiempos::Escalado(60s), std::chrono::milliseconds(60000 / e));
  EXPECT_GE(mvl::tiempos::Escalado(1ms).count(), 1);
  EXPECT_EQ(mvl::tiempos::EscaladoMs(mvl::tiempos::kEsperaDatos), 60000 / e);
}
