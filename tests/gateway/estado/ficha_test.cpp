// A call's place in the set-up phase: taken in the order callers come, refused by the
// flood rule and by the share of one address, and given back exactly once, wherever
// it went meanwhile.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "gateway/estado.h"

namespace {

using R = FichaApertura::Resultado;

uint32_t Ip(const char* texto) {
  in_addr a{};
  inet_pton(AF_INET, texto, &a);
  return a.s_addr;
}

TEST(FichaApertura, TheFloodRuleAndTheShareOfOneAddressRefuseInTheOrderCallersCome) {
  struct Caso {
    const char* nombre;
    int maxApertura;
    int maxIp;
    std::vector<const char*> ips;     // the callers, in the order they come
    std::vector<R> esperado;          // what each gets
  } casos[] = {
      {"the flood rule counts the caller itself", 2, 0, {"10.0.0.1", "10.0.0.2", "10.0.0.3"},
       {R::kTomada, R::kTomada, R::kSinPlaza}},
      {"one address beyond its share", 10, 2, {"10.0.0.1", "10.0.0.1", "10.0.0.1", "10.0.0.2"},
       {R::kTomada, R::kTomada, R::kSinPlazaIp, R::kTomada}},
      {"the flood rule is judged first", 2, 1, {"10.0.0.1", "10.0.0.1", "10.0.0.2", "10.0.0.3"},
       {R::kTomada, R::kSinPlazaIp, R::kTomada, R::kSinPlaza}},
      {"no share: any number from one address", 3, 0, {"10.0.0.1", "10.0.0.1", "10.0.0.1"},
       {R::kTomada, R::kTomada, R::kTomada}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    ASSERT_EQ(LeeCuenta(g_nAccept), 0);
    {
      std::vector<FichaApertura> fichas(c.ips.size());
      int tomadas = 0;
      for (std::size_t i = 0; i < c.ips.size(); ++i) {
        EXPECT_EQ(fichas[i].Toma(Ip(c.ips[i]), c.maxApertura, c.maxIp), c.esperado[i]) << i;
        EXPECT_EQ(fichas[i].Tomada(), c.esperado[i] == R::kTomada);
        if (fichas[i].Tomada()) ++tomadas;
        // A refused caller leaves nothing counted.
        EXPECT_EQ(LeeCuenta(g_nAccept), tomadas);
      }
    }
    // Every place went back with its holder.
    EXPECT_EQ(LeeCuenta(g_nAccept), 0);
  }
}

TEST(FichaApertura, APlaceGoesBackOnceWhereverItMoved) {
  const uint32_t ip = Ip("10.0.0.7");
  FichaApertura a;
  ASSERT_EQ(a.Toma(ip, 10, 1), R::kTomada);
  EXPECT_EQ(LeeCuenta(g_nAccept), 1);
  FichaApertura b(std::move(a));
  EXPECT_FALSE(a.Tomada());
  EXPECT_TRUE(b.Tomada());
  a.Devuelve();  // the moved-from one holds nothing
  EXPECT_EQ(LeeCuenta(g_nAccept), 1);
  // The address's share is still taken: a second caller from it is refused.
  FichaApertura c;
  EXPECT_EQ(c.Toma(ip, 10, 1), R::kSinPlazaIp);
  FichaApertura d;
  d = std::move(b);
  EXPECT_EQ(LeeCuenta(g_nAccept), 1);
  d.Devuelve();
  d.Devuelve();
  EXPECT_EQ(LeeCuenta(g_nAccept), 0);
  // Given back: the address has its share again.
  EXPECT_EQ(c.Toma(ip, 10, 1), R::kTomada);
  // Assigning over a held place gives that one back first.
  c = FichaApertura();
  EXPECT_EQ(LeeCuenta(g_nAccept), 0);
  EXPECT_EQ(d.Toma(ip, 10, 1), R::kTomada);
}

// With the grace, a full set-up phase gives as many places again, each marked as on
// the grace; an own place given back is taken as an own place again.
TEST(FichaApertura, AFullSetUpPhaseHasAsManyPlacesOnTheGrace) {
  std::vector<FichaApertura> f(7);
  auto toma = [&](std::size_t i, const char* ip, int maxIp = 0) { return f[i].Toma(Ip(ip), 2, maxIp, true); };
  ASSERT_EQ(toma(0, "10.0.1.1"), R::kTomada);
  ASSERT_EQ(toma(1, "10.0.1.2"), R::kTomada);
  EXPECT_FALSE(f[0].EnGracia() || f[1].EnGracia());
  ASSERT_EQ(toma(2, "10.0.1.3"), R::kTomada);
  ASSERT_EQ(toma(3, "10.0.1.4"), R::kTomada);
  EXPECT_TRUE(f[2].EnGracia() && f[3].EnGracia());
  EXPECT_EQ(LeeCuenta(g_nAccept), 4);
  EXPECT_EQ(LeeCuenta(g_nAcceptGracia), 2);
  // Both kinds full.
  EXPECT_EQ(toma(4, "10.0.1.5"), R::kSinPlaza);
  // An own place goes back: the next caller takes it, not the grace.
  f[0].Devuelve();
  ASSERT_EQ(toma(4, "10.0.1.5"), R::kTomada);
  EXPECT_FALSE(f[4].EnGracia());
  // A place on the grace goes back; one refused for its address's share after it
  // leaves nothing counted.
  f[2].Devuelve();
  EXPECT_EQ(toma(5, "10.0.1.4", 1), R::kSinPlazaIp);
  EXPECT_EQ(LeeCuenta(g_nAcceptGracia), 1);
  ASSERT_EQ(toma(6, "10.0.1.6"), R::kTomada);
  EXPECT_TRUE(f[6].EnGracia());
  f.clear();
  EXPECT_EQ(LeeCuenta(g_nAccept), 0);
  EXPECT_EQ(LeeCuenta(g_nAcceptGracia), 0);
}

}  // namespace
