// The auxiliary lock of the queue API: only the thread that holds it releases it.
#include "libmensa/seccioncritica.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(SeccionCritica, OnlyTheHolderReleasesIt) {
  mensa::SeccionCritica sc;
  EXPECT_FALSE(sc.SueltaSiEsMia()) << "not held";
  sc.Toma();
  bool otroSolto = true;
  std::thread otro([&] { otroSolto = sc.SueltaSiEsMia(); });
  otro.join();
  EXPECT_FALSE(otroSolto) << "another thread's release leaves it held";
  EXPECT_TRUE(sc.SueltaSiEsMia());
  EXPECT_FALSE(sc.SueltaSiEsMia()) << "released once";
  bool tomado = false;
  std::thread despues([&] {
    sc.Toma();
    tomado = true;
    sc.SueltaSiEsMia();
  });
  despues.join();
  EXPECT_TRUE(tomado) << "free again for the next holder";
}

}  // namespace
