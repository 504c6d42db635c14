#include "bench/escenarios.h"

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/patron.h"
#include "bench/protocolo.h"
#include "bench/red.h"
#include "gateway/cabeceraproxy.h"
#include "gateway/datosusuario.h"
#include "tools/registros/registros.h"

namespace banco {

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr std::size_t kTrozo = 256 * 1024;
constexpr std::size_t kLargoCorta = 1024;          // each way, in a short call
constexpr auto kPlazoLlamada = 10s;                 // one short call, end to end
constexpr auto kPlazoMinimoCaudal = 120s;
constexpr double kCaudalMinimoMiBs = 5;             // the deadline assumes at least this
constexpr auto kAsentamiento = 500ms;               // threads of a relay settle after the last call
constexpr std::size_t kLargoRetenida = 16;          // each way, before a held call goes quiet
// Calls made and ended before a relay's figures at rest are taken: what a relay
// sets up on its first calls (a pool started on demand, buffers kept for reuse)
// belongs to the relay, not to the calls it holds later.
constexpr int kCalentamiento = 5;
// Descriptors left aside in this process and in the relay beyond two per held call:
// files of /proc being read, the relay's listener, journal and log, a resolver's.
constexpr int kReservaDescriptores = 64;
// Closing many held calls: the relay returns to rest within this, plus a little per call.
constexpr auto kPlazoReposo = 20s;
constexpr auto kPlazoReposoPorLlamada = 2ms;

// What a partner saw, when it was a wrong byte (not a refusal or a close).
bool EsErronea(const std::string& fallo) { return fallo == "wrong bytes" || fallo == "unexpected bytes"; }

double Segundos(Reloj::duration d) { return std::chrono::duration<double>(d).count(); }

// The user data every benchmark call of the gateway starts with.
const std::string& DatosUsuarioBanco() {
  static const std::string datos = [] {
    DatosUsuario d{};
    registros::ConstruyeDatosUsuario("B1234567X", "A7654321Z", "BENCH1", &d);
    return std::string(reinterpret_cast<const char*>(&d), sizeof d);
  }();
  return datos;
}

// The PROXY header a balancer in front of the gateway would send for a partner at
// 127.0.0.1 (version 2, as HAProxy's send-proxy-v2).
std::string CabeceraProxyBanco(uint16_t puerto) {
  return CabeceraProxyV2("127.0.0.1", "127.0.0.1", 40000, puerto);
}

// Connects to the relay and sends what opens a benchmark call: a balancer's PROXY
// header and the user data for the gateway, then the benchmark's header.  Invalid Socket when either failed (errno kept).
Socket AbreLlamada(const Relevo& r, uint64_t semilla, uint64_t longitud, Reloj::time_point fin,
                   uint16_t modo = kModoTurno) {
  Socket s = ConectaLocal(r.puerto());
  if (!s.valido()) return s;
  SinRetardo(s.fd());
  std::string cabeza = r.tipo().datosUsuario ? DatosUsuarioBanco() : std::string();
  if (r.tipo().cabeceraProxy) cabeza.insert(0, CabeceraProxyBanco(r.puerto()));
  const Cabecera c = NuevaCabecera(semilla, longitud, modo);
  cabeza.append(reinterpret_cast<const char*>(&c), sizeof c);
  if (!EnviaTodo(s.fd(), cabeza.data(), cabeza.size(), fin)) return Socket();
  return s;
}

// Waits for the host's greeting; "" when it came, else what came instead.
std::string EsperaSaludo(int fd, Reloj::time_point fin) {
  uint8_t g = 0;
  bool cerrado = false;
  if (RecibeN(fd, &g, 1, fin, &cerrado) != 1) return cerrado ? "closed before the host answered" : "no answer";
  if (g == kSaludo) return "";
  // The first byte of something else, a release record perhaps.
  uint8_t resto[kLargoLiberacion - 1];
  const std::size_t n = RecibeN(fd, resto, sizeof resto, fin);
  if (g == 0x0B && n == sizeof resto && resto[0] == kTipoLiberacion) return "release " + std::to_string(resto[2]);
  return "unexpected bytes";  // neither the greeting nor a release record: a wrong byte
}

// `n` pattern bytes to the host, then its `n` back; "" when they came back intact.
std::string Intercambio(int fd, uint64_t semilla, std::size_t n, Reloj::time_point fin) {
  std::vector<uint8_t> ida(n), vuelta(n);
  LlenaPatron(semilla, 0, ida.data(), n);
  if (!EnviaTodo(fd, ida.data(), n, fin)) return "send failed";
  bool cerrado = false;
  const std::size_t r = RecibeN(fd, vuelta.data(), n, fin, &cerrado);
  if (r != n) return cerrado ? "closed before the host's bytes came" : "the host's bytes timed out";
  return CompruebaPatron(SemillaVuelta(semilla), 0, vuelta.data(), n) ? "" : "wrong bytes";
}

// A call set up and answered: the greeting and `n` bytes each way.  "" when it was.
std::string LlamadaCompleta(const Relevo& r, uint64_t semilla, std::size_t n, Socket* s) {
  const auto fin = Reloj::now() + kPlazoLlamada;
  *s = AbreLlamada(r, semilla, n, fin);
  if (!s->valido()) return std::string("connect: ") + strerror(errno);
  std::string fallo = EsperaSaludo(s->fd(), fin);
  if (fallo.empty()) fallo = Intercambio(s->fd(), semilla, n, fin);
  return fallo;
}

double Percentil(const std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The relay's figures once its processes and threads have stopped changing (nginx
// starts its workers after the master listens; a relay may start threads lazily).
MedidaProceso MideEstable(pid_t pid) {
  MedidaProceso antes = MideArbol(pid);
  const auto fin = Reloj::now() + 5s;
  while (Reloj::now() < fin) {
    std::this_thread::sleep_for(200ms);
    const MedidaProceso m = MideArbol(pid);
    if (m.procesos == antes.procesos && m.hilos == antes.hilos && m.descriptores == antes.descriptores) return m;
    antes = m;
  }
  return antes;
}

double CpuRelevo(const Relevo& r) { return r.pid() > 0 ? MideArbol(r.pid()).cpuSeg : 0; }

// How many calls this process and the relay have descriptors for, beyond `sondas`
// probes: two a call in each (the partner's end and the host's here; both ends of
// the call in the relay).  *porque says which limit binds when it binds.
int TopeRetenidas(const Relevo& r, const MedidaProceso& reposo, int sondas, int pedidas, std::string* porque) {
  rlimit propio{};
  getrlimit(RLIMIT_NOFILE, &propio);
  const long abiertasAqui = DescriptoresPropios();
  const long libresAqui = static_cast<long>(propio.rlim_cur) - abiertasAqui - kReservaDescriptores;
  const long limiteRelevo = LimiteDescriptores(r.pid());
  const long libresRelevo =
      limiteRelevo > 0 ? limiteRelevo - reposo.descriptores - kReservaDescriptores : libresAqui;
  const long tope = std::max(0L, std::min(libresAqui, libresRelevo) / 2 - sondas);
  if (tope >= pedidas) return pedidas;
  *porque = "the descriptor limits admit " + std::to_string(tope) + " of " + std::to_string(pedidas) +
            " calls (mvlbench: limit " + std::to_string(propio.rlim_cur) + ", " + std::to_string(abiertasAqui) +
            " open; " + r.tipo().nombre + ": limit " + std::to_string(limiteRelevo) + ", " +
            std::to_string(reposo.descriptores) + " open at rest)";
  return static_cast<int>(tope);
}

struct Flujo {
  Socket s;
  uint64_t semilla = 0;
  uint64_t enviado = 0;
  uint64_t recibido = 0;
  bool hecho = false;
  bool escuchaSalida = true;  // epoll still watches for writability
};

uint16_t ModoProtocolo(ModoCaudal m) {
  switch (m) {
    case ModoCaudal::Turnos: return kModoTurno;
    case ModoCaudal::Duplex: return kModoDuplex;
    case ModoCaudal::Eco: return kModoEco;
  }
  return kModoTurno;
}

}  // namespace

ResultadoCaudal MideCaudal(const Relevo& r, int flujos, double mibPorFlujo, ModoCaudal modo,
                           std::chrono::seconds sinProgreso) {
  ResultadoCaudal res;
  res.flujos = flujos;
  res.mibPorFlujo = mibPorFlujo;
  const auto total = static_cast<uint64_t>(mibPorFlujo * static_cast<double>(kMiB));
  const auto plazo = kPlazoMinimoCaudal + std::chrono::seconds(static_cast<long>(
                                              mibPorFlujo * flujos * 2 / kCaudalMinimoMiBs));
  // Every stream is set up, one after the other, before the clock starts: the
  // figure is the relay's when it moves bytes, apart from its rate of set-ups (which
  // the set-up scenario measures), and no burst of set-ups meets a flood rule.  The
  // first set-up that fails ends them: a relay that does not answer costs one
  // call's deadline, not one per stream.
  std::vector<Flujo> f(static_cast<std::size_t>(flujos));
  for (std::size_t i = 0; i < f.size(); ++i) {
    f[i].semilla = 0x5EED0000 + i;
    if (!res.error.empty()) {
      ++res.fallidos;
      f[i].hecho = true;
      continue;
    }
    const auto finArranque = Reloj::now() + kPlazoLlamada;
    f[i].s = AbreLlamada(r, f[i].semilla, total, finArranque, ModoProtocolo(modo));
    const std::string fallo = f[i].s.valido() ? EsperaSaludo(f[i].s.fd(), finArranque)
                                               : std::string("connect: ") + strerror(errno);
    if (!fallo.empty()) {
      res.error = "set-up of stream " + std::to_string(i + 1) + ": " + fallo;
      ++res.fallidos;
      if (EsErronea(fallo)) ++res.erroneos;
      f[i].hecho = true;
      f[i].s.cierra();
    }
  }

  const double cpu0 = CpuRelevo(r);
  const auto t0 = Reloj::now();
  const auto fin = t0 + plazo;
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i].hecho) continue;
    NoBloqueante(f[i].s.fd());
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, f[i].s.fd(), &ev);
  }
  int pendientes = static_cast<int>(std::count_if(f.begin(), f.end(), [](const Flujo& x) { return !x.hecho; }));
  auto falla = [&](Flujo& x, const std::string& porque) {
    if (res.error.empty()) res.error = porque;
    ++res.fallidos;
    if (EsErronea(porque)) ++res.erroneos;
    --pendientes;
    x.hecho = true;
    x.s.cierra();  // closing takes it out of the epoll set
  };

  // In duplex the host's stream may be all in before the partner's last bytes are out:
  // a stream is done on whichever side finishes last.
  auto cierraSiHecho = [&](Flujo& x) {
    if (x.recibido != total || x.enviado != total) return false;
    x.hecho = true;
    x.s.cierra();
    --pendientes;
    return true;
  };

  std::vector<uint8_t> buf(kTrozo);
  epoll_event eventos[128];
  auto ultimoProgreso = Reloj::now();
  while (pendientes > 0 && Reloj::now() < fin) {
    if (Reloj::now() - ultimoProgreso > sinProgreso) {
      res.atascado = true;
      // Where the first stalled stream stood: which way stopped.
      std::string porque = "stalled: no byte moved for " + std::to_string(sinProgreso.count()) + " s";
      for (const auto& x : f)
        if (!x.hecho) {
          porque += " (a stream had sent " + std::to_string(x.enviado) + " and received " + std::to_string(x.recibido) +
                    " of " + std::to_string(total) + " bytes)";
          break;
        }
      for (auto& x : f)
        if (!x.hecho) falla(x, porque);
      break;
    }
    const int n = epoll_wait(ep, eventos, 128, 100);
    for (int k = 0; k < n; ++k) {
      Flujo& x = f[eventos[k].data.u64];
      if (x.hecho) continue;
      if ((eventos[k].events & EPOLLOUT) != 0 && x.enviado < total) {
        const std::size_t m = static_cast<std::size_t>(std::min<uint64_t>(kTrozo, total - x.enviado));
        LlenaPatron(x.semilla, x.enviado, buf.data(), m);
        const ssize_t w = send(x.s.fd(), buf.data(), m, MSG_NOSIGNAL);
        if (w > 0) {
          x.enviado += static_cast<uint64_t>(w);
          ultimoProgreso = Reloj::now();
        }
        if (w < 0 && errno != EAGAIN && errno != EINTR) {
          falla(x, std::string("send: ") + strerror(errno));
          continue;
        }
        if (cierraSiHecho(x)) continue;
      }
      if (x.enviado == total && x.escuchaSalida) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = eventos[k].data.u64;
        epoll_ctl(ep, EPOLL_CTL_MOD, x.s.fd(), &ev);
        x.escuchaSalida = false;
      }
      if ((eventos[k].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) == 0) continue;
      const ssize_t l = recv(x.s.fd(), buf.data(), buf.size(), 0);
      if (l < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (l <= 0) {
        falla(x, l == 0 ? "closed by the relay" : std::string("recv: ") + strerror(errno));
        continue;
      }
      ultimoProgreso = Reloj::now();
      const uint8_t* p = buf.data();
      const auto cuantos = static_cast<std::size_t>(l);
      // By turns the host's own stream comes only once it has all of ours; in duplex
      // it comes at once; an echo brings back ours.
      const uint64_t vuelta = modo == ModoCaudal::Eco ? x.semilla : SemillaVuelta(x.semilla);
      const bool antesDeTiempo = modo == ModoCaudal::Turnos && cuantos > 0 && x.enviado < total;
      if (x.recibido + cuantos > total || antesDeTiempo || !CompruebaPatron(vuelta, x.recibido, p, cuantos)) {
        falla(x, "wrong bytes");
        continue;
      }
      x.recibido += cuantos;
      cierraSiHecho(x);
    }
  }
  close(ep);
  if (pendientes > 0) {
    res.fallidos += pendientes;
    if (res.error.empty()) res.error = "time-out";
  }
  res.segundos = Segundos(Reloj::now() - t0);
  const int buenos = flujos - res.fallidos;
  res.mibPorSeg = res.segundos > 0 ? 2 * mibPorFlujo * buenos / res.segundos : 0;
  res.cpuRelevoSeg = CpuRelevo(r) - cpu0;
  return res;
}

ResultadoLlamadas MideLlamadas(const Relevo& r, int llamadas, int concurrencia, std::chrono::seconds sinProgreso) {
  ResultadoLlamadas res;
  res.concurrencia = concurrencia;
  res.llamadas = llamadas;
  std::atomic<int> siguiente{0};
  std::mutex mtx;
  std::vector<double> latencias;
  latencias.reserve(static_cast<std::size_t>(llamadas));
  // When the relay last completed a call: partners stop starting calls once it has
  // completed none for `sinProgreso`, so a relay that stops answering costs that
  // long, not every call's deadline.
  std::atomic<Reloj::rep> ultimaCompleta{Reloj::now().time_since_epoch().count()};
  auto atascado = [&] {
    return Reloj::now() - Reloj::time_point(Reloj::duration(ultimaCompleta.load())) > sinProgreso;
  };

  auto cliente = [&] {
    std::vector<double> mias;
    std::map<std::string, int> causas;
    for (int i = siguiente++; i < llamadas; i = siguiente++) {
      if (atascado()) {
        ++causas["not tried: no call completed for " + std::to_string(sinProgreso.count()) + " s"];
        continue;
      }
      const auto t0 = Reloj::now();
      const auto fin = t0 + kPlazoLlamada;
      const auto semilla = static_cast<uint64_t>(i);
      Socket s = AbreLlamada(r, semilla, kLargoCorta, fin);
      if (!s.valido()) {
        ++causas[std::string("connect: ") + strerror(errno)];
        continue;
      }
      std::string fallo = EsperaSaludo(s.fd(), fin);
      const auto t1 = Reloj::now();
      if (fallo.empty()) fallo = Intercambio(s.fd(), semilla, kLargoCorta, fin);
      if (!fallo.empty()) {
        ++causas[fallo];
        continue;
      }
      ultimaCompleta.store(Reloj::now().time_since_epoch().count());
      mias.push_back(Segundos(t1 - t0) * 1000);
    }
    std::lock_guard<std::mutex> l(mtx);
    latencias.insert(latencias.end(), mias.begin(), mias.end());
    for (const auto& [c, n] : causas) res.causas[c] += n;
  };

  const double cpu0 = CpuRelevo(r);
  const auto t0 = Reloj::now();
  std::vector<std::thread> hilos;
  for (int i = 0; i < concurrencia; ++i) hilos.emplace_back(cliente);
  for (auto& h : hilos) h.join();
  res.segundos = Segundos(Reloj::now() - t0);
  res.cpuRelevoSeg = CpuRelevo(r) - cpu0;

  std::sort(latencias.begin(), latencias.end());
  res.fallidas = llamadas - static_cast<int>(latencias.size());
  for (const auto& [c, n] : res.causas)
    if (EsErronea(c)) res.erroneas += n;
  res.llamadasPorSeg = res.segundos > 0 ? static_cast<double>(latencias.size()) / res.segundos : 0;
  res.p50ms = Percentil(latencias, 0.50);
  res.p99ms = Percentil(latencias, 0.99);
  res.p999ms = Percentil(latencias, 0.999);
  res.maxms = latencias.empty() ? 0 : latencias.back();
  res.atascado = atascado();
  return res;
}

ResultadoRetencion MideRetencion(const Relevo& r, const Anfitrion& host, int retenidas, int sondas) {
  ResultadoRetencion res;
  res.pedidas = retenidas;
  const int abiertasAntes = host.abiertas();
  for (int i = 0; i < kCalentamiento; ++i) {
    Socket s;
    if (EsErronea(LlamadaCompleta(r, static_cast<uint64_t>(1000000 + i), kLargoRetenida, &s))) ++res.erroneas;
  }
  prueba::EsperaHasta([&] { return host.abiertas() <= abiertasAntes; }, kPlazoLlamada);
  res.reposo = MideEstable(r.pid());
  res.intentadas = TopeRetenidas(r, res.reposo, sondas, retenidas, &res.tope);

  std::vector<Socket> llamadas;
  llamadas.reserve(static_cast<std::size_t>(res.intentadas + sondas));
  auto abre = [&](int numero) -> std::string {
    Socket s;
    const std::string fallo = LlamadaCompleta(r, static_cast<uint64_t>(numero), kLargoRetenida, &s);
    if (fallo.empty()) llamadas.push_back(std::move(s));
    if (EsErronea(fallo)) ++res.erroneas;
    return fallo;
  };

  for (int i = 1; i <= res.intentadas; ++i) {
    const std::string fallo = abre(i);
    if (!fallo.empty()) {
      res.error = "call " + std::to_string(i) + ": " + fallo;
      break;
    }
  }
  res.establecidas = static_cast<int>(llamadas.size());
  // The host has seen every held call; then the relay's threads settle.
  prueba::EsperaHasta([&] { return host.abiertas() - abiertasAntes >= res.establecidas; }, kPlazoLlamada);
  std::this_thread::sleep_for(kAsentamiento);
  res.cargado = MideArbol(r.pid());
  if (res.establecidas > 0) {
    res.kibPorLlamadaPss = static_cast<double>(res.cargado.pssKiB - res.reposo.pssKiB) / res.establecidas;
    res.kibPorLlamadaRss = static_cast<double>(res.cargado.rssKiB - res.reposo.rssKiB) / res.establecidas;
  }

  if (res.error.empty()) {
    for (int j = 1; j <= sondas; ++j) {
      const int numero = res.intentadas + j;
      const std::size_t antes = llamadas.size();
      const std::string fallo = abre(numero);
      if (fallo.empty()) {
        res.sondas[numero] = "relayed";
        continue;
      }
      res.sondas[numero] = fallo;
      res.primeraRechazada = numero;
      res.enRelevoAlRechazar = static_cast<int>(antes);
      break;
    }
  }

  const auto plazoReposo = kPlazoReposo + kPlazoReposoPorLlamada * static_cast<int>(llamadas.size());
  llamadas.clear();
  res.vueltaAReposo = prueba::EsperaHasta(
      [&] {
        const MedidaProceso m = MideArbol(r.pid());
        return m.hilos <= res.reposo.hilos && m.descriptores <= res.reposo.descriptores &&
               m.procesos <= res.reposo.procesos;
      },
      std::chrono::duration_cast<prueba::Plazo>(plazoReposo));
  res.despues = MideArbol(r.pid());
  return res;
}

}  // namespace banco
