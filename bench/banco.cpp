/*
 * Runs one benchmark: for each scenario asked for (streams by turns, both ways at once or echoed,
 * short-call set-up, held calls), it picks that scenario's relays and measures each one in rounds,
 * the relays taking turns. Each measurement builds a fresh host and relay and hands both to a
 * scenario lambda, which fills one row. MideRondas gathers each relay's rows and CombinaRondas
 * reduces them to the round of median figure. Publica prints each finished scenario, and Ejecuta
 * ends with the targets. The descriptor helpers are meant to run before Ejecuta, so that held
 * calls have room.
 */
#include "bench/banco.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "bench/anfitrion.h"
#include "bench/escenarios.h"
#include "bench/objetivos.h"
#include "bench/relevos.h"
#include "tests/support/proceso.h"

namespace banco {

namespace {

using namespace std::chrono_literals;

// Descriptors beyond the held calls: the streams and partners of the other scenarios,
// the host's and the relay's own, files being read.
constexpr long kDescriptoresBase = 1024;
// After a measurement the host sees the last calls end (the gateway's release record
// comes after the partner's close) before its counts are read.
constexpr prueba::Plazo kPlazoHostQuieto = 2s;
// What the gateway's journal says when the flood rule refuses a call.
constexpr const char* kRechazoInundacion = "No se acepta";

// An empty list or an "all" entry selects everything, so Quiere({}, "echo") and Quiere({"all"},
// "echo") are true, while Quiere({"setup"}, "echo") is false.
bool Quiere(const std::vector<std::string>& lista, const std::string& x) {
  return lista.empty() || std::find(lista.begin(), lista.end(), x) != lista.end() ||
         std::find(lista.begin(), lista.end(), "all") != lista.end();
}

// The relays of one scenario.  By default: the gateway, the relay the targets are
// set against and the direct connection (the ceiling); the gateway with its reverse
// look-up and behind a PROXY-protocol balancer only in the set-up scenario, where
// their cost shows.
std::vector<TipoRelevo> RelevosDe(const Ajustes& a, const std::string& escenario) {
  std::vector<TipoRelevo> v;
  for (const auto& t : TiposRelevo()) {
    // An explicit relay list replaces the default set entirely, and is matched by name against
    // every known type.
    bool si = !a.relevos.empty() ? Quiere(a.relevos, t.nombre)
                                 : t.nombre == kPasarela || t.nombre == kComparado || t.nombre == "direct" ||
                                       ((t.nombre == "mvlproxy+dns" || t.nombre == "mvlproxy+proxy") &&
                                        escenario == "setup");
    // A type without a program has no process whose memory could be read, so it is dropped from
    // the held scenario even when it was asked for by name.
    if (escenario == "held" && t.programa.empty()) si = false;  // no relay process to measure
    if (si) v.push_back(t);
  }
  return v;
}

// For an even count this takes the upper middle value: {1,2,3,4} gives v[2] = 3. An empty list
// gives 0.
double Mediana(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Adds onto an existing key, so the host's wrong bytes land on the partners' "wrong" figure rather
// than forming a second entry; an absent key is appended.
void SumaExtra(Fila& f, const std::string& clave, double x) {
  for (auto& [k, v] : f.extras)
    if (k == clave) {
      v += x;
      return;
    }
  f.extras.push_back({clave, x});
}

// Each measurement gets a relay of its own, freshly started, so what one scenario
// leaves behind (memory kept, sockets in TIME_WAIT) does not weigh on the next.
// Bytes the host found wrong count with the partners' in "wrong".
Fila Mide(const TipoRelevo& t, const Ajustes& a, const OpcionesRelevo& o,
          const std::function<void(Relevo&, Anfitrion&, Fila&)>& f) {
  Fila fila;
  fila.relevo = t.nombre;
  // The host is declared before the relay, so the relay is destroyed first when the function
  // returns, and the host outlives it.
  Anfitrion host(2);
  OpcionesRelevo op = o;
  op.entornoPasarela = a.entornoPasarela;
  Relevo r(t, host.puerto(), a.dirBin, op);
  // A relay that could not start yields an unmeasured row; MideRondas then runs it no more, and
  // CombinaRondas passes it through.
  if (!r.listo()) {
    fila.nota = "skipped: " + r.error();
    return fila;
  }
  fila.medido = true;
  f(r, host, fila);
  // The wait's result is not checked: after two seconds the counts are read whether or not every
  // call has ended.
  prueba::EsperaHasta([&] { return host.abiertas() == 0; }, kPlazoHostQuieto);
  SumaExtra(fila, "wrong", static_cast<double>(host.cuentas().invalidas.load()));
  return fila;
}

// Runs `mide` for every relay, `rondas` times with the relays taking turns.  A relay
// that could not start, or whose result would only repeat, is not run again.
std::vector<Fila> MideRondas(const std::vector<TipoRelevo>& tipos, int rondas, const std::string& escenario,
                             const std::function<Fila(const TipoRelevo&)>& mide) {
  std::vector<std::vector<Fila>> filas(tipos.size());
  for (int r = 0; r < std::max(1, rondas); ++r)
    for (std::size_t i = 0; i < tipos.size(); ++i) {
      // A relay is skipped as soon as any of its rounds was unmeasured or marked not to repeat.
      // Its list is empty in the first round, so each relay has at least one row, which
      // CombinaRondas needs.
      const auto acabado = [](const Fila& f) { return !f.medido || !f.repetir; };
      if (std::any_of(filas[i].begin(), filas[i].end(), acabado)) continue;
      const auto t0 = std::chrono::steady_clock::now();
      filas[i].push_back(mide(tipos[i]));
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const Fila& f = filas[i].back();
      // Unmeasured rows show their note, measured rows show "done" or the first 100 characters of
      // their note.
      fprintf(stderr, "  %-16s %-14s round %d: %s (%.1f s)\n", escenario.c_str(), tipos[i].nombre.c_str(), r + 1,
              !f.medido ? f.nota.c_str() : f.nota.empty() ? "done" : f.nota.substr(0, 100).c_str(), s);
    }
  std::vector<Fila> elegidas;
  for (const auto& f : filas) elegidas.push_back(CombinaRondas(f));
  return elegidas;
}

void Publica(Informe& inf, Escenario e) {
  printf("%s", Tabla(e, kComparado).c_str());
  fflush(stdout);
  inf.escenarios.push_back(std::move(e));
}

struct ModoEscenario {
  const char* id;
  ModoCaudal modo;
  const char* titulo;
};

// Each title is formatted with the stream count and the per-stream MiB, the latter given twice,
// once for each direction.
constexpr ModoEscenario kModos[] = {
    {"throughput", ModoCaudal::Turnos, "Half duplex: %d stream(s), %.3g MiB host-ward, then %.3g MiB back, per stream"},
    {"duplex", ModoCaudal::Duplex, "Full duplex: %d stream(s), %.3g MiB host-ward while %.3g MiB come back, per stream"},
    {"echo", ModoCaudal::Eco, "Full-duplex echo: %d stream(s), %.3g MiB host-ward echoed back while they flow (%.3g MiB back), per stream"},
};

Escenario EscenarioCaudal(const Ajustes& a, const ModoEscenario& m, int n) {
  Escenario e;
  e.id = std::string(m.id) + "-" + std::to_string(n);
  // The total is shared by the streams: 256 MiB over 10 streams gives 25.6 MiB each way per
  // stream.
  const double mibPorFlujo = a.mib / n;
  char t[200];
  snprintf(t, sizeof t, m.titulo, n, mibPorFlujo, mibPorFlujo);
  e.titulo = t;
  e.unidad = "MiB/s";
  e.filas = MideRondas(RelevosDe(a, m.id), a.rondas, e.id, [&](const TipoRelevo& tipo) {
    return Mide(tipo, a, {}, [&](Relevo& r, Anfitrion&, Fila& f) {
      const ResultadoCaudal c = MideCaudal(r, n, mibPorFlujo, m.modo, a.sinProgreso);
      f.valor = c.mibPorSeg;
      f.extras = {{"seconds", c.segundos}};
      if (r.pid() > 0) {
        f.extras.push_back({"relay_cpu_s", c.cpuRelevoSeg});
        // Bytes moved count both ways: 10 streams of 25.6 MiB moved 512 MiB, so 2 s of relay CPU
        // gives 2 × 1024 / 512 = 4 s per GiB.
        f.extras.push_back({"cpu_s_per_GiB", c.cpuRelevoSeg * 1024 / (mibPorFlujo * n * 2)});
      }
      f.extras.push_back({"failed", c.fallidos});
      f.extras.push_back({"wrong", c.erroneos});
      // A stall, or a relay that set up no stream, would only repeat.
      f.repetir = !c.atascado && c.fallidos < n;
      if (c.fallidos > 0)
        f.nota = (c.atascado ? "STALLED: " : "FAILED: ") + std::to_string(c.fallidos) + " of " + std::to_string(n) +
                 " streams; " + c.error;
    });
  });
  return e;
}

Escenario EscenarioLlamadas(const Ajustes& a, int c) {
  Escenario e;
  e.id = "setup-" + std::to_string(c);
  e.titulo = "Call set-up: " + std::to_string(a.llamadas) + " short calls (set-up, 1 KiB each way, close) from " +
             std::to_string(c) + " concurrent partners; latency = connect to the host's first byte";
  e.unidad = "calls/s";
  e.filas = MideRondas(RelevosDe(a, "setup"), a.rondas, e.id, [&](const TipoRelevo& tipo) {
    return Mide(tipo, a, {}, [&](Relevo& r, Anfitrion&, Fila& f) {
      const ResultadoLlamadas l = MideLlamadas(r, a.llamadas, c, a.sinProgreso);
      f.repetir = !l.atascado;
      f.valor = l.llamadasPorSeg;
      f.extras = {{"p50_ms", l.p50ms}, {"p99_ms", l.p99ms}, {"p99.9_ms", l.p999ms}, {"max_ms", l.maxms},
                  {"failed", l.fallidas}, {"wrong", l.erroneas}};
      if (r.pid() > 0) f.extras.push_back({"relay_cpu_ms_per_call", l.cpuRelevoSeg * 1000 / l.llamadas});
      // Counts occurrences of the gateway's refusal text in the relay's log file.
      if (tipo.programa == "mvlproxy")
        f.extras.push_back({"refused_flood", prueba::Cuenta(prueba::LeeFichero(r.dir() + "/log.txt"), kRechazoInundacion)});
      for (const auto& [causa, n] : l.causas)
        f.nota += (f.nota.empty() ? "failures: " : "; ") + causa + " x" + std::to_string(n);
    });
  });
  return e;
}

Escenario EscenarioRetenidas(const Ajustes& a, int n) {
  Escenario e;
  e.id = "held-" + std::to_string(n);
  // The raised relay limit is named in the title only when n exceeds the gateway's default, which
  // matches the settings line in DescribeAjustes.
  e.titulo = std::to_string(n) + " calls held in relay" +
             (n > kMaxRelevoPasarela ? " (the gateway with MVL_MAX_RELAY=" + std::to_string(n) + ")" : "") +
             ": relay memory per held call (PSS over its figure at rest), threads, then " + std::to_string(a.sondas) +
             " more calls one at a time";
  e.unidad = "KiB/call";
  // The figure is memory per call, so the tables rank lower values as better.
  e.mayorEsMejor = false;
  OpcionesRelevo o;
  o.capacidad = n;
  e.filas = MideRondas(RelevosDe(a, "held"), a.rondas, e.id, [&](const TipoRelevo& tipo) {
    return Mide(tipo, a, o, [&](Relevo& r, Anfitrion& host, Fila& f) {
      const ResultadoRetencion x = MideRetencion(r, host, n, a.sondas);
      f.valor = x.kibPorLlamadaPss;
      f.extras = {{"rss_KiB_per_call", x.kibPorLlamadaRss},
                  {"asked", x.pedidas},
                  {"tried", x.intentadas},
                  {"held", x.establecidas},
                  {"threads_idle", x.reposo.hilos},
                  {"threads_held", x.cargado.hilos},
                  {"threads_added", x.cargado.hilos - x.reposo.hilos},
                  {"fds_held", x.cargado.descriptores},
                  {"processes_held", x.cargado.procesos},
                  {"pss_MiB_held", static_cast<double>(x.cargado.pssKiB) / 1024.0},
                  {"first_refused_call", x.primeraRechazada},
                  {"in_relay_at_refusal", x.enRelevoAlRechazar},
                  {"back_to_idle", x.vueltaAReposo ? 1 : 0},
                  {"wrong", x.erroneas}};
      // Joins the notes with "; ", without a leading separator on the first one.
      auto anota = [&f](const std::string& s) { f.nota += (f.nota.empty() ? "" : "; ") + s; };
      if (!x.tope.empty()) anota(x.tope);
      if (!x.error.empty()) anota("held " + std::to_string(x.establecidas) + ", then " + x.error);
      for (const auto& [k, que] : x.sondas) anota("call " + std::to_string(k) + ": " + que);
      if (!x.vueltaAReposo) anota("NOT back to idle");
    });
  });
  return e;
}

std::string Lista(const std::vector<int>& v) {
  std::string s;
  for (int x : v) s += (s.empty() ? "" : ",") + std::to_string(x);
  return s;
}

std::map<std::string, std::string> DescribeAjustes(const Ajustes& a) {
  std::string entorno;
  // Lists the environment that the first relay type gets with capacity 0 and the run's own extra
  // settings.
  for (const auto& [k, v] : EntornoPasarela(TiposRelevo().front(), {0, a.entornoPasarela}))
    entorno += (entorno.empty() ? "" : " ") + k + "=" + v;
  char mib[32];
  snprintf(mib, sizeof mib, "%g", a.mib);
  return {{"rounds", std::to_string(a.rondas)},
          {"streams", Lista(a.flujos)},
          {"stream_MiB_each_way", mib},
          {"setup_calls", std::to_string(a.llamadas)},
          {"setup_partners", Lista(a.concurrencias)},
          {"held_calls", Lista(a.retenidas)},
          {"stall_after_s", std::to_string(a.sinProgreso.count())},
          {"partners_from", "127.0.0.1"},
          {"gateway_env", entorno + " (MVL_MAX_RELAY=N above 500 held calls; mvlproxy+dns: CHECK_DNS=1; mvlproxy+proxy: MVL_PROXY_FROM=127.0.0.1, a PROXY v2 header before each call)"},
          {"descriptors", a.descriptores}};
}

}  // namespace

// Rounds are numbered from 1 in the order they ran; only measured ones take part. With none
// measured, the first row is returned, so the list must not be empty.
Fila CombinaRondas(const std::vector<Fila>& rondas) {
  std::vector<std::pair<int, const Fila*>> medidas;
  for (std::size_t i = 0; i < rondas.size(); ++i)
    if (rondas[i].medido) medidas.push_back({static_cast<int>(i) + 1, &rondas[i]});
  if (medidas.empty()) return rondas.front();
  // Sorting by figure and taking index size/2 picks the upper middle: with figures 3, 1 and 2 from
  // rounds 1 to 3, round 3 (figure 2) is chosen.
  std::sort(medidas.begin(), medidas.end(), [](const auto& x, const auto& y) { return x.second->valor < y.second->valor; });
  Fila m = *medidas[medidas.size() / 2].second;
  // Only keys present in the chosen round survive. Each takes the median over the rounds that
  // carry it, except "wrong", which is summed so that no bad byte drops out of the report.
  for (auto& [k, v] : m.extras) {
    std::vector<double> xs;
    for (const auto& [n, f] : medidas)
      if (const auto x = f->Extra(k)) xs.push_back(*x);
    v = 0;
    if (k == "wrong")
      for (double x : xs) v += x;
    else
      v = Mediana(xs);
  }
  // Notes from other rounds are kept when they differ from the chosen round's own note, each
  // tagged with its round number.
  for (const auto& [n, f] : medidas)
    if (!f->nota.empty() && f->nota != m.nota)
      m.nota += (m.nota.empty() ? "" : "; ") + std::string("round ") + std::to_string(n) + ": " + f->nota;
  // "min" and "max" are appended after the loop above, so they are the spread of the main figure,
  // untouched by any median.
  if (medidas.size() > 1) {
    m.extras.push_back({"min", medidas.front().second->valor});
    m.extras.push_back({"max", medidas.back().second->valor});
  }
  // Whether later rounds were skipped follows the chosen round's flag alone.
  if (!m.repetir) m.nota += (m.nota.empty() ? "" : "; ") + std::string("not repeated in later rounds");
  return m;
}

Ajustes AjustesRapidos(Ajustes a) {
  a.rapido = true;
  a.mib = 8;
  a.llamadas = 300;
  // Above the gateway's default relay limit, so the raised limit is tried too.
  a.retenidas = {20, kMaxRelevoPasarela + 20};
  a.sondas = 2;
  a.rondas = 1;
  a.sinProgreso = 3s;
  return a;
}

// Held calls count only when the held scenario runs. With the defaults (10000 held calls, 5
// probes): 2 × 10005 + 1024 = 21034.
long DescriptoresNecesarios(const Ajustes& a) {
  long retenidas = 0;
  if (Quiere(a.escenarios, "held"))
    for (int n : a.retenidas) retenidas = std::max<long>(retenidas, n);
  return 2 * (retenidas + a.sondas) + kDescriptoresBase;
}

// Each path returns a description for the report, and failures are reported there too instead of
// being raised.
std::string AmpliaDescriptores(long necesarios) {
  rlimit l{};
  if (getrlimit(RLIMIT_NOFILE, &l) != 0) return std::string("getrlimit: ") + strerror(errno);
  const auto pide = static_cast<rlim_t>(necesarios);
  const std::string antes = "limit " + std::to_string(l.rlim_cur) + " (hard " + std::to_string(l.rlim_max) + ")";
  // A hard limit below the need is raised together with the soft limit. If that is refused, the
  // soft limit still goes up to the hard one, so the run gets as many as it can.
  if (l.rlim_max < pide) {
    const rlimit mas{pide, pide};
    if (setrlimit(RLIMIT_NOFILE, &mas) == 0)
      return antes + ", raised to " + std::to_string(pide) + " for the " + std::to_string(necesarios) + " the run needs";
    const std::string porque = strerror(errno);
    l.rlim_cur = l.rlim_max;
    setrlimit(RLIMIT_NOFILE, &l);
    return antes + "; the run needs " + std::to_string(necesarios) + ", and raising the hard limit was refused (" +
           porque + "): held calls are capped at what the limit admits";
  }
  // Only the soft limit is short, and a process may raise it up to the hard limit without
  // privilege.
  if (l.rlim_cur < pide) {
    l.rlim_cur = pide;
    if (setrlimit(RLIMIT_NOFILE, &l) != 0) return antes + "; setrlimit: " + strerror(errno);
    return antes + ", soft raised to " + std::to_string(pide);
  }
  return antes + ", enough for the " + std::to_string(necesarios) + " the run needs";
}

Informe Ejecuta(const Ajustes& a) {
  Informe inf;
  inf.modo = a.rapido ? "quick" : "full";
  inf.maquina = DescribeMaquina();
  inf.ajustes = DescribeAjustes(a);
  printf("mvlbench, %s run, %s: %s, %s cores; each figure the median of %d round(s), the relays taking turns\n",
         inf.modo.c_str(), inf.maquina["date"].c_str(), inf.maquina["cpu"].c_str(), inf.maquina["cores"].c_str(),
         std::max(1, a.rondas));
  printf("gateway settings: %s\npartners call from %s; descriptors: %s\n", inf.ajustes["gateway_env"].c_str(),
         inf.ajustes["partners_from"].c_str(), a.descriptores.c_str());
  fflush(stdout);

  // Scenarios always run in a fixed order (the stream modes in kModos order, then set-up, then
  // held), each for every size in its list.
  for (const auto& m : kModos)
    if (Quiere(a.escenarios, m.id))
      for (int n : a.flujos) Publica(inf, EscenarioCaudal(a, m, n));
  if (Quiere(a.escenarios, "setup"))
    for (int c : a.concurrencias) Publica(inf, EscenarioLlamadas(a, c));
  if (Quiere(a.escenarios, "held"))
    for (int n : a.retenidas) Publica(inf, EscenarioRetenidas(a, n));

  // Targets are asked only for the scenario groups that ran, so absent groups are not judged.
  ObjetivosDe que;
  if (Quiere(a.escenarios, "throughput") || Quiere(a.escenarios, "duplex") || Quiere(a.escenarios, "echo"))
    que.flujos = a.flujos;
  if (Quiere(a.escenarios, "setup")) que.concurrencias = a.concurrencias;
  if (Quiere(a.escenarios, "held")) que.retenidas = a.retenidas;
  inf.objetivos = Objetivos(inf, que);
  printf("%s", TablaObjetivos(inf).c_str());
  fflush(stdout);
  return inf;
}

}  // namespace banco
