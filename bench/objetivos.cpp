#include "bench/objetivos.h"

#include <string>

#include "bench/relevos.h"

namespace banco {

namespace {

// The event-driven engine's targets.  An echo couples both directions through the
// host (it reads only as fast as it can write back), so it is held to a lower bar
// than independent streams.
constexpr double kEcoMinimo = 0.8;
constexpr double kCaudalMinimo = 1.0;
// Call set-up: ahead of the peer by a margin, not only level with it.
constexpr double kLlamadasMinimo = 1.05;
constexpr double kLatenciaMaxima = 1.0;   // p99 set-up latency: no worse than the peer's
constexpr double kCpuMaxima = 1.0;        // CPU per GiB and per call: no more than the peer's
// The reverse look-up answered from /etc/hosts must not cost more than this share of
// the set-up rate.
constexpr double kDnsMinimo = 0.8;
// Per held call: the call's record and no buffer while the call is quiet.
constexpr double kPssMaximoKiB = 8;

std::string Veces(double x) {
  // Two decimals, the second dropped when it is 0: "1.05x", "1.0x", "0.8x".
  char b[16];
  const int n = snprintf(b, sizeof b, "%.2f", x);
  std::string s(b, n > 0 ? static_cast<std::size_t>(n) : 0);
  if (s.size() > 1 && s.back() == '0') s.pop_back();
  return s + "x";
}

std::optional<double> Cifra(const Fila* f, const std::string& clave) {
  if (f == nullptr) return std::nullopt;
  if (clave.empty()) return f->valor;
  return f->Extra(clave);
}

// A target of `relevo` (the gateway unless said) in scenario `escenario`, figure
// `clave` ("" for the scenario's own figure), against the same figure of `contra`.
Objetivo Nuevo(const Informe& inf, const std::string& id, const std::string& texto, const std::string& unidad,
               const std::string& escenario, const std::string& clave, const std::string& contra = kComparado,
               const std::string& relevo = kPasarela) {
  Objetivo t;
  t.id = id;
  t.texto = texto;
  t.unidad = unidad;
  t.contra = contra;
  t.valor = Cifra(inf.Busca(escenario, relevo), clave);
  t.valorContra = Cifra(inf.Busca(escenario, contra), clave);
  if (t.valor && t.valorContra && *t.valorContra != 0) t.ratio = *t.valor / *t.valorContra;
  return t;
}

// Met when the figure is at least (or at most) `limite` times the other relay's.
// Judged on the figures, not the ratio, so that a figure of 0 on the other side (a
// CPU time below the clock's tick) still gives a verdict.
void PorRazon(Objetivo& t, double limite, bool alMenos) {
  t.exigencia = (alMenos ? ">= " : "<= ") + Veces(limite);
  if (!t.valor || !t.valorContra) return;
  const double umbral = limite * *t.valorContra;
  t.veredicto = (alMenos ? *t.valor >= umbral : *t.valor <= umbral) ? Veredicto::Cumplido : Veredicto::NoCumplido;
}

// A stream figure counts only when every stream arrived whole.
void Completos(Objetivo& t, const Fila* gw) {
  const auto fallidos = Cifra(gw, "failed");
  if (!fallidos || *fallidos == 0) return;
  t.veredicto = Veredicto::NoCumplido;
  t.nota = gw->nota;
}

std::string Flujos(int n) { return std::to_string(n) + (n == 1 ? " stream" : " streams"); }

void Caudales(std::vector<Objetivo>& v, const Informe& inf, const std::string& escenario, const std::string& nombre,
              int n) {
  const std::string id = escenario + "-" + std::to_string(n);
  const Fila* gw = inf.Busca(id, kPasarela);
  Objetivo rate = Nuevo(inf, id, nombre + " throughput, " + Flujos(n), "MiB/s", id, "");
  PorRazon(rate, kCaudalMinimo, true);
  Completos(rate, gw);
  v.push_back(rate);
  Objetivo cpu = Nuevo(inf, id + ".cpu", nombre + " CPU per GiB, " + Flujos(n), "s/GiB", id, "cpu_s_per_GiB");
  PorRazon(cpu, kCpuMaxima, false);
  v.push_back(cpu);
}

void Retenidas(std::vector<Objetivo>& v, const Informe& inf, int n) {
  const std::string id = "held-" + std::to_string(n);
  const std::string cuantas =
      std::to_string(n) + " held" + (n > kMaxRelevoPasarela ? " (MVL_MAX_RELAY=" + std::to_string(n) + ")" : "");
  const Fila* gw = inf.Busca(id, kPasarela);
  const auto retenidas = Cifra(gw, "held");
  const bool alguna = retenidas && *retenidas > 0;

  Objetivo llamadas = Nuevo(inf, id + ".calls", cuantas + ": calls held", "calls", id, "held");
  const auto intentadas = Cifra(gw, "tried");
  llamadas.exigencia = "all tried";
  if (retenidas && intentadas) {
    llamadas.exigencia = "= " + std::to_string(static_cast<long>(*intentadas));
    llamadas.veredicto = *retenidas >= *intentadas ? Veredicto::Cumplido : Veredicto::NoCumplido;
    if (*intentadas < n)
      llamadas.nota = "only " + std::to_string(static_cast<long>(*intentadas)) + " tried: the descriptor limit";
    if (*retenidas < *intentadas && gw != nullptr) llamadas.nota = gw->nota;
  }
  v.push_back(llamadas);

  // Threads added by holding the calls: none, however many calls.
  Objetivo hilos = Nuevo(inf, id + ".threads", cuantas + ": threads added", "threads", id, "threads_added");
  hilos.ratio.reset();
  hilos.exigencia = "0";
  if (hilos.valor && alguna) hilos.veredicto = *hilos.valor <= 0 ? Veredicto::Cumplido : Veredicto::NoCumplido;
  if (gw != nullptr)
    hilos.nota = "threads " + std::to_string(static_cast<long>(Cifra(gw, "threads_idle").value_or(0))) + " idle, " +
                 std::to_string(static_cast<long>(Cifra(gw, "threads_held").value_or(0))) + " holding " +
                 std::to_string(static_cast<long>(retenidas.value_or(0))) + " calls";
  v.push_back(hilos);

  Objetivo pss = Nuevo(inf, id + ".pss", cuantas + ": PSS per held call", "KiB", id, "");
  char b[32];
  snprintf(b, sizeof b, "<= %.0f KiB", kPssMaximoKiB);
  pss.exigencia = b;
  if (pss.valor && alguna) pss.veredicto = *pss.valor <= kPssMaximoKiB ? Veredicto::Cumplido : Veredicto::NoCumplido;
  v.push_back(pss);
}

}  // namespace

std::vector<Objetivo> Objetivos(const Informe& inf, const ObjetivosDe& que) {
  std::vector<Objetivo> v;
  for (int n : que.flujos) {
    const std::string id = "echo-" + std::to_string(n);
    Objetivo t = Nuevo(inf, id, "full-duplex echo completes, " + Flujos(n), "MiB/s", id, "");
    PorRazon(t, kEcoMinimo, true);
    Completos(t, inf.Busca(id, kPasarela));
    v.push_back(t);
  }
  for (int c : que.concurrencias) {
    const std::string id = "setup-" + std::to_string(c);
    const std::string socios = std::to_string(c) + " partners";
    Objetivo tasa = Nuevo(inf, id, "set-up rate, " + socios, "calls/s", id, "");
    PorRazon(tasa, kLlamadasMinimo, true);
    if (const Fila* gw = inf.Busca(id, kPasarela); gw != nullptr && Cifra(gw, "failed").value_or(0) > 0)
      tasa.nota = gw->nota;
    v.push_back(tasa);
    Objetivo p99 = Nuevo(inf, id + ".p99", "p99 set-up latency, " + socios, "ms", id, "p99_ms");
    PorRazon(p99, kLatenciaMaxima, false);
    v.push_back(p99);
    Objetivo cpu = Nuevo(inf, id + ".cpu", "CPU per call, " + socios, "ms", id, "relay_cpu_ms_per_call");
    PorRazon(cpu, kCpuMaxima, false);
    v.push_back(cpu);
  }
  for (int n : que.flujos) Caudales(v, inf, "throughput", "half-duplex", n);
  for (int n : que.flujos) Caudales(v, inf, "duplex", "full-duplex", n);
  for (int n : que.retenidas) Retenidas(v, inf, n);
  for (int c : que.concurrencias) {
    const std::string id = "setup-" + std::to_string(c);
    Objetivo t = Nuevo(inf, id + ".dns", "set-up rate with CHECK_DNS on, " + std::to_string(c) + " partners",
                       "calls/s", id, "", kPasarela, "mvlproxy+dns");
    PorRazon(t, kDnsMinimo, true);
    v.push_back(t);
  }
  return v;
}

}  // namespace banco
