#include "bench/escenarios.h"

#include <sys/epoll.h>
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
#include "gateway/datosusuario.h"
#include "tools/mvlcall/llamada.h"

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
constexpr auto kSinProgreso = 10s;                  // a stream run that moves no byte this long has stalled

double Segundos(Reloj::duration d) { return std::chrono::duration<double>(d).count(); }

// The user data every benchmark call of the gateway starts with.
const std::string& DatosUsuarioBanco() {
  static const std::string datos = [] {
    DatosUsuario d{};
    llamada::ConstruyeDatosUsuario("B1234567X", "A7654321Z", "BENCH1", &d);
    return std::string(reinterpret_cast<const char*>(&d), sizeof d);
  }();
  return datos;
}

// Connects to the relay and sends what opens a benchmark call: the user data for
// the gateway, then the header.  Invalid Socket when either failed (errno kept).
Socket AbreLlamada(const Relevo& r, uint64_t semilla, uint64_t longitud, Reloj::time_point fin,
                   uint16_t modo = kModoTurno) {
  Socket s = ConectaLocal(r.puerto());
  if (!s.valido()) return s;
  SinRetardo(s.fd());
  std::string cabeza = r.tipo().datosUsuario ? DatosUsuarioBanco() : std::string();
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
  return "unexpected bytes";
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

struct Flujo {
  Socket s;
  uint64_t semilla = 0;
  uint64_t enviado = 0;
  uint64_t recibido = 0;
  bool saludo = false;
  bool hecho = false;
  bool escuchaSalida = true;  // epoll still watches for writability
};

}  // namespace

ResultadoCaudal MideCaudal(const Relevo& r, int flujos, double mib, bool eco) {
  ResultadoCaudal res;
  res.flujos = flujos;
  res.mib = mib;
  const auto total = static_cast<uint64_t>(mib * static_cast<double>(kMiB));
  const auto plazo = kPlazoMinimoCaudal + std::chrono::seconds(static_cast<long>(
                                              mib * flujos * 2 / kCaudalMinimoMiBs));
  const double cpu0 = CpuRelevo(r);
  const auto t0 = Reloj::now();
  const auto fin = t0 + plazo;
  const uint16_t modo = eco ? kModoEco : kModoTurno;

  std::vector<Flujo> f(static_cast<std::size_t>(flujos));
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  for (std::size_t i = 0; i < f.size(); ++i) {
    f[i].semilla = 0x5EED0000 + i;
    f[i].s = AbreLlamada(r, f[i].semilla, total, fin, modo);
    if (!f[i].s.valido()) {
      res.error = std::string("connect: ") + strerror(errno);
      ++res.fallidos;
      f[i].hecho = true;
      continue;
    }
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
    --pendientes;
    x.hecho = true;
    x.s.cierra();  // closing takes it out of the epoll set
  };

  std::vector<uint8_t> buf(kTrozo);
  epoll_event eventos[128];
  auto ultimoProgreso = Reloj::now();
  while (pendientes > 0 && Reloj::now() < fin) {
    if (Reloj::now() - ultimoProgreso > kSinProgreso) {
      for (auto& x : f)
        if (!x.hecho) falla(x, "stalled: no byte moved for 10 s");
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
      std::size_t cuantos = static_cast<std::size_t>(l);
      if (!x.saludo) {
        x.saludo = true;
        if (p[0] != kSaludo) {
          falla(x, "no greeting from the host");
          continue;
        }
        ++p;
        --cuantos;
      }
      // In turn mode the host answers with a stream of its own once it has all of ours.
      const uint64_t vuelta = eco ? x.semilla : SemillaVuelta(x.semilla);
      if (x.recibido + cuantos > total || (!eco && cuantos > 0 && x.enviado < total) ||
          !CompruebaPatron(vuelta, x.recibido, p, cuantos)) {
        falla(x, "wrong bytes");
        continue;
      }
      x.recibido += cuantos;
      if (x.recibido == total && x.enviado == total) {
        x.hecho = true;
        x.s.cierra();
        --pendientes;
      }
    }
  }
  close(ep);
  if (pendientes > 0) {
    res.fallidos += pendientes;
    if (res.error.empty()) res.error = "time-out";
  }
  res.segundos = Segundos(Reloj::now() - t0);
  const int buenos = flujos - res.fallidos;
  res.mibPorSeg = res.segundos > 0 ? 2 * mib * buenos / res.segundos : 0;
  res.cpuRelevoSeg = CpuRelevo(r) - cpu0;
  return res;
}

ResultadoLlamadas MideLlamadas(const Relevo& r, int llamadas, int concurrencia) {
  ResultadoLlamadas res;
  res.concurrencia = concurrencia;
  res.llamadas = llamadas;
  std::atomic<int> siguiente{0};
  std::mutex mtx;
  std::vector<double> latencias;
  latencias.reserve(static_cast<std::size_t>(llamadas));

  auto cliente = [&] {
    std::vector<double> mias;
    std::map<std::string, int> causas;
    for (int i = siguiente++; i < llamadas; i = siguiente++) {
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
  res.llamadasPorSeg = res.segundos > 0 ? static_cast<double>(latencias.size()) / res.segundos : 0;
  res.p50ms = Percentil(latencias, 0.50);
  res.p99ms = Percentil(latencias, 0.99);
  res.p999ms = Percentil(latencias, 0.999);
  res.maxms = latencias.empty() ? 0 : latencias.back();
  return res;
}

ResultadoRetencion MideRetencion(const Relevo& r, const Anfitrion& host, int retenidas, int sondas) {
  ResultadoRetencion res;
  res.retenidas = retenidas;
  const int abiertasAntes = host.abiertas();
  res.reposo = MideEstable(r.pid());

  std::vector<Socket> llamadas;
  llamadas.reserve(static_cast<std::size_t>(retenidas + sondas));
  auto abre = [&](int numero) -> std::string {
    const auto fin = Reloj::now() + kPlazoLlamada;
    Socket s = AbreLlamada(r, static_cast<uint64_t>(numero), kLargoRetenida, fin);
    if (!s.valido()) return std::string("connect: ") + strerror(errno);
    std::string fallo = EsperaSaludo(s.fd(), fin);
    if (fallo.empty()) fallo = Intercambio(s.fd(), static_cast<uint64_t>(numero), kLargoRetenida, fin);
    if (fallo.empty()) llamadas.push_back(std::move(s));
    return fallo;
  };

  for (int i = 1; i <= retenidas; ++i) {
    const std::string fallo = abre(i);
    if (!fallo.empty()) {
      res.error = "call " + std::to_string(i) + ": " + fallo;
      break;
    }
  }
  res.establecidas = static_cast<int>(llamadas.size());
  // The host has seen every held call; then the relay's threads settle.
  prueba::EsperaHasta([&] { return host.abiertas() - abiertasAntes >= res.establecidas; }, 10s);
  std::this_thread::sleep_for(kAsentamiento);
  res.cargado = MideArbol(r.pid());
  if (res.establecidas > 0) {
    res.kibPorLlamadaPss = static_cast<double>(res.cargado.pssKiB - res.reposo.pssKiB) / res.establecidas;
    res.kibPorLlamadaRss = static_cast<double>(res.cargado.rssKiB - res.reposo.rssKiB) / res.establecidas;
  }

  if (res.error.empty()) {
    for (int j = 1; j <= sondas; ++j) {
      const int numero = retenidas + j;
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

  llamadas.clear();
  if (r.pid() > 0) {
    res.vueltaAReposo = prueba::EsperaHasta(
        [&] {
          const MedidaProceso m = MideArbol(r.pid());
          return m.hilos <= res.reposo.hilos && m.descriptores <= res.reposo.descriptores &&
                 m.procesos <= res.reposo.procesos;
        },
        20s);
    res.despues = MideArbol(r.pid());
  } else {
    res.vueltaAReposo = prueba::EsperaHasta([&] { return host.abiertas() <= abiertasAntes; }, 20s);
  }
  return res;
}

}  // namespace banco
