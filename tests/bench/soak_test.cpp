// The short run of the fault soak (mvlbench soak runs the long one): partners, hosts
// and outside destinations that misbehave at random beside clean calls, against the
// real gateway.  MVL_SOAK_SEED and MVL_SOAK_CALLS repeat or lengthen a run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "bench/soak.h"
#include "tests/support/proceso.h"

namespace {

uint64_t Semilla() {
  const char* s = std::getenv("MVL_SOAK_SEED");
  return s != nullptr ? std::strtoull(s, nullptr, 10) : 20261212;
}

int Llamadas() {
  const char* s = std::getenv("MVL_SOAK_CALLS");
  return s != nullptr ? std::atoi(s) : 300;
}

TEST(SoakCorto, EveryCallEndsRightAndTheGatewayReturnsToIdle) {
  banco::AjustesSoak a;
  a.llamadas = Llamadas();
  a.semilla = Semilla();
  a.trabajadores = 12;
  // The gateway's 60 s set-up wait becomes 2 s: short enough for the calls that wait
  // it out, long enough that a partner thread of a loaded sanitizer build always
  // sends its record in time.
  a.escala = 30;
  a.programa = prueba::Programa("mvlproxy");
  const banco::ResultadoSoak r = banco::EjecutaSoak(a, nullptr);
  SCOPED_TRACE(banco::DescribeSoak(r));

  EXPECT_EQ(r.erroresTotales, 0);
  EXPECT_TRUE(r.vivo);
  EXPECT_EQ(r.informeSanitizador, "");
  EXPECT_EQ(r.fdsFinal, r.fdsReposo);
  EXPECT_EQ(r.hilosFinal, r.hilosReposo);
  EXPECT_EQ(r.con, r.conEsperadas);
  EXPECT_EQ(r.des, r.con);
  EXPECT_EQ(r.salida, 15);  // SIGTERM's number: the gateway stopped through its handler
  EXPECT_TRUE(r.correcto());
  // The run was a soak and not a row of clean calls: every kind of call came up.
  if (a.llamadas >= 300) {
    for (const auto& caso : banco::CasosSoak()) EXPECT_GT(r.porCaso.count(caso), 0u) << caso;
  }
  EXPECT_GT(r.limpias, 0);
  EXPECT_LT(r.limpias, r.llamadas);
}

TEST(SoakCorto, TheSameSeedGivesTheSameCalls) {
  banco::AjustesSoak a;
  a.llamadas = 200;
  a.semilla = 7;
  const auto uno = banco::PlanSoak(a);
  EXPECT_EQ(banco::PlanSoak(a), uno);
  EXPECT_EQ(uno.size(), 200u);
  a.semilla = 8;
  EXPECT_NE(banco::PlanSoak(a), uno);
  EXPECT_GT(std::set<std::string>(uno.begin(), uno.end()).size(), banco::CasosSoak().size() / 2);
}

}  // namespace
