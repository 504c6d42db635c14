#include "bench/banco.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

#include "bench/anfitrion.h"
#include "bench/escenarios.h"
#include "bench/relevos.h"

namespace banco {

namespace {

bool Quiere(const std::vector<std::string>& lista, const std::string& x) {
  return lista.empty() || std::find(lista.begin(), lista.end(), x) != lista.end();
}

// Each measurement gets a relay of its own, freshly started, so what one scenario
// leaves behind (memory kept, sockets in TIME_WAIT) does not weigh on the next.
Fila Mide(const TipoRelevo& t, const std::string& dirBin, const std::function<void(Relevo&, Anfitrion&, Fila&)>& f) {
  Fila fila;
  fila.relevo = t.nombre;
  Anfitrion host(2);
  Relevo r(t, host.puerto(), dirBin);
  if (!r.listo()) {
    fila.nota = "skipped: " + r.error();
    return fila;
  }
  fila.medido = true;
  f(r, host, fila);
  return fila;
}

// Runs `mide` for every relay, `rondas` times with the relays taking turns, and keeps
// for each relay the run of median figure (a relay that could not start keeps the
// row saying why).
std::vector<Fila> MideRondas(const std::vector<TipoRelevo>& tipos, int rondas, const std::string& escenario,
                             const std::function<Fila(const TipoRelevo&)>& mide) {
  std::vector<std::vector<Fila>> filas(tipos.size());
  for (int r = 0; r < std::max(1, rondas); ++r)
    for (std::size_t i = 0; i < tipos.size(); ++i) {
      if (r > 0 && !filas[i].empty() && !filas[i].front().medido) continue;
      filas[i].push_back(mide(tipos[i]));
      fprintf(stderr, "  %-18s %-14s round %d: %s\n", escenario.c_str(), tipos[i].nombre.c_str(), r + 1,
              filas[i].back().medido ? "done" : filas[i].back().nota.c_str());
    }
  std::vector<Fila> elegidas;
  for (auto& f : filas) {
    std::sort(f.begin(), f.end(), [](const Fila& a, const Fila& b) { return a.valor < b.valor; });
    Fila m = f[f.size() / 2];
    if (f.size() > 1 && m.medido) {
      m.extras.push_back({"min", f.front().valor});
      m.extras.push_back({"max", f.back().valor});
    }
    elegidas.push_back(std::move(m));
  }
  return elegidas;
}


}  // namespace

Ajustes AjustesRapidos(Ajustes a) {
  a.rapido = true;
  a.flujos = {1, 10};
  a.mib = 2;
  a.llamadas = 300;
  a.concurrencias = {20};
  a.retenidas = 20;
  a.sondas = 0;
  a.rondas = 1;
  return a;
}

Informe Ejecuta(const Ajustes& a) {
  Informe inf;
  inf.modo = a.rapido ? "quick" : "full";
  inf.maquina = DescribeMaquina();
  std::vector<TipoRelevo> tipos;
  for (const auto& t : TiposRelevo())
    if (Quiere(a.relevos, t.nombre)) tipos.push_back(t);

  if (Quiere(a.escenarios, "throughput")) {
    for (int n : a.flujos) {
      Escenario e;
      e.id = "throughput-" + std::to_string(n);
      char t[160];
      snprintf(t, sizeof t, "Throughput: %d stream(s), %.0f MiB host-ward then %.0f MiB back per stream, checked", n,
               a.mib, a.mib);
      e.titulo = t;
      e.unidad = "MiB/s";
      e.filas = MideRondas(tipos, a.rondas, e.id, [&](const TipoRelevo& tipo) {
        return Mide(tipo, a.dirBin, [&](Relevo& r, Anfitrion&, Fila& f) {
          const ResultadoCaudal c = MideCaudal(r, n, a.mib);
          f.valor = c.mibPorSeg;
          f.extras = {{"seconds", c.segundos}, {"relay_cpu_s", c.cpuRelevoSeg},
                      {"cpu_s_per_GiB", c.mib * n > 0 ? c.cpuRelevoSeg * 1024 / (c.mib * n * 2) : 0},
                      {"failed", c.fallidos}};
          if (c.fallidos > 0) f.nota = "FAILED streams: " + c.error;
        });
      });
      printf("%s", Tabla(e, kReferencia).c_str());
      fflush(stdout);
      inf.escenarios.push_back(std::move(e));
    }
  }

  if (Quiere(a.escenarios, "duplex") && !a.rapido) {
    // Both directions at once: the partner keeps sending while the host echoes, and
    // each end stops reading while it cannot write (a bounded buffer).  A relay that
    // blocks on one direction while the other fills up stalls here for good.
    Escenario e;
    e.id = "duplex-1";
    char t[160];
    snprintf(t, sizeof t, "Full duplex: 1 stream, %.0f MiB echoed while it flows (a stall is reported, not waited out)",
             a.mib);
    e.titulo = t;
    e.unidad = "MiB/s";
    e.filas = MideRondas(tipos, 1, e.id, [&](const TipoRelevo& tipo) {
      return Mide(tipo, a.dirBin, [&](Relevo& r, Anfitrion&, Fila& f) {
        const ResultadoCaudal c = MideCaudal(r, 1, a.mib, true);
        f.valor = c.mibPorSeg;
        f.extras = {{"seconds", c.segundos}, {"failed", c.fallidos}};
        if (c.fallidos > 0) f.nota = "FAILED: " + c.error;
      });
    });
    printf("%s", Tabla(e, kReferencia).c_str());
    fflush(stdout);
    inf.escenarios.push_back(std::move(e));
  }

  if (Quiere(a.escenarios, "setup")) {
    for (int c : a.concurrencias) {
      Escenario e;
      e.id = "setup-" + std::to_string(c);
      e.titulo = "Call set-up: " + std::to_string(a.llamadas) + " short calls (set-up, 1 KiB each way, close) from " +
                 std::to_string(c) + " concurrent partners; latency = connect to the host's first byte";
      e.unidad = "calls/s";
      e.filas = MideRondas(tipos, a.rondas, e.id, [&](const TipoRelevo& tipo) {
        return Mide(tipo, a.dirBin, [&](Relevo& r, Anfitrion&, Fila& f) {
          const ResultadoLlamadas l = MideLlamadas(r, a.llamadas, c);
          f.valor = l.llamadasPorSeg;
          f.extras = {{"p50_ms", l.p50ms},   {"p99_ms", l.p99ms},     {"p99.9_ms", l.p999ms},
                      {"max_ms", l.maxms},   {"failed", l.fallidas},  {"relay_cpu_ms_per_call",
                                                                      l.llamadas > 0 ? l.cpuRelevoSeg * 1000 / l.llamadas : 0}};
          for (const auto& [causa, n] : l.causas)
            f.nota += (f.nota.empty() ? "failures: " : "; ") + causa + " x" + std::to_string(n);
        });
      });
      printf("%s", Tabla(e, kReferencia).c_str());
      fflush(stdout);
      inf.escenarios.push_back(std::move(e));
    }
  }

  if (Quiere(a.escenarios, "concurrency")) {
    Escenario e;
    e.id = "concurrency-" + std::to_string(a.retenidas);
    e.titulo = std::to_string(a.retenidas) + " calls held in relay: relay memory per call (PSS), then " +
               std::to_string(a.sondas) + " more calls one at a time";
    e.unidad = "KiB/call";
    e.mayorEsMejor = false;
    std::vector<TipoRelevo> procesos;  // the direct connection has no relay process to measure
    for (const auto& t : tipos)
      if (!t.programa.empty()) procesos.push_back(t);
    e.filas = MideRondas(procesos, a.rondas, e.id, [&](const TipoRelevo& tipo) {
      return Mide(tipo, a.dirBin, [&](Relevo& r, Anfitrion& host, Fila& f) {
        const ResultadoRetencion x = MideRetencion(r, host, a.retenidas, a.sondas);
        f.valor = x.kibPorLlamadaPss;
        f.extras = {{"rss_KiB_per_call", x.kibPorLlamadaRss},
                    {"held", x.establecidas},
                    {"threads_idle", x.reposo.hilos},
                    {"threads_held", x.cargado.hilos},
                    {"fds_held", x.cargado.descriptores},
                    {"processes_held", x.cargado.procesos},
                    {"pss_MiB_held", x.cargado.pssKiB / 1024.0},
                    {"first_refused_call", x.primeraRechazada},
                    {"in_relay_at_refusal", x.enRelevoAlRechazar},
                    {"back_to_idle", x.vueltaAReposo ? 1 : 0}};
        if (!x.error.empty()) f.nota = "FAILED: " + x.error;
        for (const auto& [n, que] : x.sondas)
          f.nota += (f.nota.empty() ? "" : "; ") + std::string("call ") + std::to_string(n) + ": " + que;
        if (!x.vueltaAReposo) f.nota += (f.nota.empty() ? "" : "; ") + std::string("NOT back to idle");
      });
    });
    printf("%s", Tabla(e, kReferencia).c_str());
    fflush(stdout);
    inf.escenarios.push_back(std::move(e));
  }
  return inf;
}

}  // namespace banco
