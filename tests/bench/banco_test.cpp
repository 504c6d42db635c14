// The benchmark's judgement and checks, away from any figure: the verdict of each
// kind of target from given rows, how the rounds of a relay make its row, and the
// host's streams (every mode carries its bytes whole; a wrong byte is caught).
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <future>
#include <stdexcept>
#include <vector>

#include "bench/anfitrion.h"
#include "bench/banco.h"
#include "bench/escenarios.h"
#include "bench/objetivos.h"
#include "bench/patron.h"
#include "bench/protocolo.h"
#include "bench/red.h"
#include "bench/relevos.h"
#include "tests/support/proceso.h"

namespace {

// The direct connection among the benchmark's relays.
const banco::TipoRelevo& Directo() {
  for (const banco::TipoRelevo& t : banco::TiposRelevo()) {
    if (t.nombre == "direct") return t;
  }
  throw std::logic_error("no direct relay");
}

using banco::Fila;
using banco::Veredicto;
using namespace std::chrono_literals;

Fila Medida(const char* relevo, double valor, std::vector<std::pair<std::string, double>> extras = {}) {
  Fila f;
  f.relevo = relevo;
  f.medido = true;
  f.valor = valor;
  f.extras = std::move(extras);
  return f;
}

struct CasoObjetivo {
  const char* porque;
  const char* escenario;
  std::vector<Fila> filas;
  const char* objetivo;
  Veredicto esperado;
};

TEST(Objetivos, EachKindOfTargetIsJudgedOnItsFigures) {
  const CasoObjetivo casos[] = {
      {"echo at 0.86x", "echo-1", {Medida("mvlproxy", 600, {{"failed", 0}}), Medida("haproxy", 700)}, "echo-1",
       Veredicto::Cumplido},
      {"echo at 0.71x", "echo-1", {Medida("mvlproxy", 500, {{"failed", 0}}), Medida("haproxy", 700)}, "echo-1",
       Veredicto::NoCumplido},
      // Fast enough, but one stream did not come back whole.
      {"echo with a failed stream", "echo-1", {Medida("mvlproxy", 800, {{"failed", 1}}), Medida("haproxy", 700)},
       "echo-1", Veredicto::NoCumplido},
      {"no HAProxy to compare with", "echo-1", {Medida("mvlproxy", 800, {{"failed", 0}})}, "echo-1",
       Veredicto::SinCifra},
      {"p99 below HAProxy's", "setup-20", {Medida("mvlproxy", 1, {{"p99_ms", 10}}), Medida("haproxy", 1, {{"p99_ms", 12}})},
       "setup-20.p99", Veredicto::Cumplido},
      {"p99 above HAProxy's", "setup-20", {Medida("mvlproxy", 1, {{"p99_ms", 13}}), Medida("haproxy", 1, {{"p99_ms", 12}})},
       "setup-20.p99", Veredicto::NoCumplido},
      {"set-up rate 1.05x HAProxy's", "setup-20", {Medida("mvlproxy", 2100), Medida("haproxy", 2000)}, "setup-20",
       Veredicto::Cumplido},
      {"set-up rate 1.04x HAProxy's", "setup-20", {Medida("mvlproxy", 2080), Medida("haproxy", 2000)}, "setup-20",
       Veredicto::NoCumplido},
      {"CPU per call below HAProxy's", "setup-20",
       {Medida("mvlproxy", 1, {{"relay_cpu_ms_per_call", 0.14}}), Medida("haproxy", 1, {{"relay_cpu_ms_per_call", 0.15}})},
       "setup-20.cpu", Veredicto::Cumplido},
      {"CPU per call above HAProxy's", "setup-20",
       {Medida("mvlproxy", 1, {{"relay_cpu_ms_per_call", 0.16}}), Medida("haproxy", 1, {{"relay_cpu_ms_per_call", 0.15}})},
       "setup-20.cpu", Veredicto::NoCumplido},
      // HAProxy's CPU below the clock's tick: the gateway's must be too.
      {"CPU against a zero", "throughput-1",
       {Medida("mvlproxy", 1, {{"cpu_s_per_GiB", 0.5}}), Medida("haproxy", 1, {{"cpu_s_per_GiB", 0}})},
       "throughput-1.cpu", Veredicto::NoCumplido},
      {"no CPU on either side", "duplex-1",
       {Medida("mvlproxy", 1, {{"cpu_s_per_GiB", 0}}), Medida("haproxy", 1, {{"cpu_s_per_GiB", 0}})},
       "duplex-1.cpu", Veredicto::Cumplido},
      {"no thread added", "held-500", {Medida("mvlproxy", 3, {{"held", 500}, {"threads_added", 0}})},
       "held-500.threads", Veredicto::Cumplido},
      {"a thread per call", "held-500", {Medida("mvlproxy", 3, {{"held", 500}, {"threads_added", 500}})},
       "held-500.threads", Veredicto::NoCumplido},
      // Nothing held, nothing to say about threads.
      {"no call held", "held-500", {Medida("mvlproxy", 0, {{"held", 0}, {"threads_added", 0}})}, "held-500.threads",
       Veredicto::SinCifra},
      {"7.9 KiB a call", "held-500", {Medida("mvlproxy", 7.9, {{"held", 500}})}, "held-500.pss", Veredicto::Cumplido},
      {"8.1 KiB a call", "held-500", {Medida("mvlproxy", 8.1, {{"held", 500}})}, "held-500.pss", Veredicto::NoCumplido},
      // Judged against the calls tried: the descriptor limit may leave fewer than asked.
      {"all tried held", "held-500", {Medida("mvlproxy", 1, {{"tried", 480}, {"held", 480}})}, "held-500.calls",
       Veredicto::Cumplido},
      {"one refused", "held-500", {Medida("mvlproxy", 1, {{"tried", 500}, {"held", 499}})}, "held-500.calls",
       Veredicto::NoCumplido},
      {"look-up costs 10 %", "setup-20", {Medida("mvlproxy", 1000), Medida("mvlproxy+dns", 900)}, "setup-20.dns",
       Veredicto::Cumplido},
      {"look-up costs 30 %", "setup-20", {Medida("mvlproxy", 1000), Medida("mvlproxy+dns", 700)}, "setup-20.dns",
       Veredicto::NoCumplido},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.porque);
    banco::Informe inf;
    banco::Escenario e;
    e.id = c.escenario;
    e.filas = c.filas;
    inf.escenarios.push_back(e);
    const auto objetivos = banco::Objetivos(inf, {.flujos = {1}, .concurrencias = {20}, .retenidas = {500}});
    const banco::Objetivo* t = nullptr;
    for (const auto& o : objetivos)
      if (o.id == c.objetivo) t = &o;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(banco::TextoVeredicto(t->veredicto), std::string(banco::TextoVeredicto(c.esperado)));
  }
}

TEST(Objetivos, EveryTargetHasItsRowAndATargetNotRunHasNoFigure) {
  const auto objetivos = banco::Objetivos(banco::Informe{}, {.flujos = {1, 10}, .concurrencias = {20}, .retenidas = {500}});
  // Echo per stream count; rate, p99 and CPU per call; half and full duplex, rate and
  // CPU, per stream count; calls, threads and PSS held; the look-up.
  EXPECT_EQ(objetivos.size(), 2u + 3u + 2u * 2u * 2u + 3u + 1u);
  for (const auto& t : objetivos) EXPECT_EQ(t.veredicto, Veredicto::SinCifra) << t.id;
}

TEST(Rondas, TheMedianRoundWithTheMedianOfEachFigureAndTheWrongBytesOfAll) {
  std::vector<Fila> rondas = {Medida("mvlproxy", 10, {{"p99_ms", 5}, {"wrong", 0}}),
                              Medida("mvlproxy", 30, {{"p99_ms", 1}, {"wrong", 1}}),
                              Medida("mvlproxy", 20, {{"p99_ms", 9}, {"wrong", 0}})};
  rondas[1].nota = "FAILED: 1 of 1 streams";
  const Fila f = banco::CombinaRondas(rondas);
  EXPECT_EQ(f.valor, 20);
  EXPECT_EQ(f.Extra("p99_ms"), 5);  // the median of 5, 1 and 9, not the median round's 9
  EXPECT_EQ(f.Extra("wrong"), 1);   // a wrong byte in any round is kept
  EXPECT_EQ(f.Extra("min"), 10);
  EXPECT_EQ(f.Extra("max"), 30);
  EXPECT_NE(f.nota.find("round 2: FAILED"), std::string::npos) << f.nota;
}

TEST(Rondas, ARelayThatNeverStartedKeepsWhy) {
  Fila saltada;
  saltada.relevo = "nginx";
  saltada.nota = "skipped: nginx is not installed";
  const Fila f = banco::CombinaRondas({saltada});
  EXPECT_FALSE(f.medido);
  EXPECT_EQ(f.nota, "skipped: nginx is not installed");
}

// The direct connection: the partner's streams go straight to the host, so what
// arrives is what the two ends of the benchmark make of each other.
TEST(Flujos, EveryModeCarriesItsBytesWholeBothWays) {
  const banco::TipoRelevo& directo = Directo();
  for (const auto modo : {banco::ModoCaudal::Turnos, banco::ModoCaudal::Duplex, banco::ModoCaudal::Eco}) {
    SCOPED_TRACE(static_cast<int>(modo));
    banco::Anfitrion host(2);
    banco::Relevo r(directo, host.puerto(), "");
    ASSERT_TRUE(r.listo());
    const banco::ResultadoCaudal c = banco::MideCaudal(r, 3, 1.5, modo, 10s);
    EXPECT_EQ(c.fallidos, 0) << c.error;
    EXPECT_FALSE(c.atascado);
    EXPECT_GT(c.mibPorSeg, 0);
    EXPECT_TRUE(prueba::EsperaHasta([&] { return host.cuentas().completas.load() == 3; }, 10s));
    EXPECT_EQ(host.cuentas().invalidas.load(), 0u);
  }
}

TEST(Flujos, TheHostCatchesAWrongByteFromThePartner) {
  for (const uint16_t modo : {banco::kModoTurno, banco::kModoDuplex}) {
    SCOPED_TRACE(modo);
    banco::Anfitrion host(1);
    Socket s = banco::ConectaLocal(host.puerto());
    ASSERT_TRUE(s.valido());
    const auto fin = banco::Reloj::now() + 10s;
    constexpr uint64_t kSemilla = 77;
    const banco::Cabecera cab = banco::NuevaCabecera(kSemilla, 4096, modo);
    ASSERT_TRUE(banco::EnviaTodo(s.fd(), &cab, sizeof cab, fin));
    uint8_t datos[4096];
    banco::LlenaPatron(kSemilla, 0, datos, sizeof datos);
    datos[1234] ^= 0x01;
    ASSERT_TRUE(banco::EnviaTodo(s.fd(), datos, sizeof datos, fin));
    EXPECT_TRUE(prueba::EsperaHasta([&] { return host.cuentas().invalidas.load() == 1; }, 10s));
    EXPECT_EQ(host.cuentas().completas.load(), 0u);
  }
}

// A relay that takes connections and never answers (a listener nobody accepts
// from): every scenario gives up within one call's deadline, whatever its size.
TEST(Plazos, ARelayThatNeverAnswersCostsOneCallsDeadline) {
  uint16_t puerto = 0;
  const Socket mudo = banco::EscuchaLocal(&puerto);
  ASSERT_TRUE(mudo.valido());
  banco::Relevo r(Directo(), puerto, "");
  const auto t0 = std::chrono::steady_clock::now();
  auto llamadas = std::async(std::launch::async, [&] { return banco::MideLlamadas(r, 1000, 5, 2s); });
  auto flujos = std::async(std::launch::async, [&] { return banco::MideCaudal(r, 50, 1, banco::ModoCaudal::Duplex, 2s); });
  const banco::ResultadoLlamadas l = llamadas.get();
  const banco::ResultadoCaudal c = flujos.get();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_EQ(l.fallidas, 1000);
  EXPECT_TRUE(l.atascado);
  EXPECT_EQ(l.erroneas, 0);
  EXPECT_EQ(c.fallidos, 50);
  EXPECT_EQ(c.erroneos, 0);
  EXPECT_NE(c.error.find("set-up of stream 1"), std::string::npos) << c.error;
}

}  // namespace
