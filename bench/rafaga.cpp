#include "bench/rafaga.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/red.h"
#include "bench/relevos.h"
#include "gateway/datosusuario.h"
#include "tests/support/ficheros.h"
#include "tools/registros/registros.h"

namespace banco {

namespace {

using namespace std::chrono_literals;

// The partners send until a round this long after the last one moved nothing.
constexpr auto kPausaLlena = 300ms;
// Kept small on both sides so that the bytes stuck in the kernel do not hide the
// gateway's own memory (and the benchmark's stays modest).
constexpr int kBufferSocket = 16 * 1024;
constexpr auto kPlazoLlamada = 10s;
constexpr auto kPlazoFin = 60s;
// The loops look at their spare blocks once a second: a few looks.
constexpr auto kEsperaDespues = 5s;

std::string DatosUsuarioRafaga() {
  DatosUsuario d{};
  registros::ConstruyeDatosUsuario("B1234567X", "A7654321Z", "BURST1", &d);
  return std::string(reinterpret_cast<const char*>(&d), sizeof d);
}

// The host: takes every call and never reads.
class HostSordo {
 public:
  HostSordo() : escucha_(EscuchaLocal(&puerto_)) {
    setsockopt(escucha_.fd(), SOL_SOCKET, SO_RCVBUF, &kBufferSocket, sizeof kBufferSocket);
    hilo_ = std::thread([this] { Acepta(); });
  }
  ~HostSordo() {
    fin_ = true;
    hilo_.join();
  }
  uint16_t puerto() const { return puerto_; }
  int aceptadas() {
    std::lock_guard<std::mutex> l(mtx_);
    return static_cast<int>(conexiones_.size());
  }
  // Ends every call from the host's side: the gateway reads its close at once.
  void CierraTodas() {
    std::lock_guard<std::mutex> l(mtx_);
    for (Socket& s : conexiones_) CierraConReset(s);
    conexiones_.clear();
  }

 private:
  void Acepta() {
    while (!fin_) {
      pollfd p{escucha_.fd(), POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      const int fd = accept4(escucha_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> l(mtx_);
      conexiones_.emplace_back(fd);
    }
  }

  uint16_t puerto_ = 0;
  Socket escucha_;
  std::atomic<bool> fin_{false};
  std::mutex mtx_;
  std::vector<Socket> conexiones_;
  std::thread hilo_;
};

// A partner's call: connected and its user data sent.
Socket Llama(uint16_t puerto, const std::string& datos) {
  Socket s = ConectaLocal(puerto);
  if (!s.valido()) return s;
  setsockopt(s.fd(), SOL_SOCKET, SO_SNDBUF, &kBufferSocket, sizeof kBufferSocket);
  if (!EnviaTodo(s.fd(), datos.data(), datos.size(), Reloj::now() + kPlazoLlamada)) return Socket();
  NoBloqueante(s.fd());
  return s;
}

// Every partner sends what its socket takes, round after round, until two rounds a
// pause apart moved nothing: the sockets on the way are full and each gateway block
// towards a host waits full.
void Atasca(std::vector<Socket>& socios) {
  const std::string relleno(64 * 1024, 'x');
  for (int quietas = 0; quietas < 2;) {
    std::size_t ronda = 0;
    for (Socket& s : socios) {
      ssize_t n;
      while ((n = send(s.fd(), relleno.data(), relleno.size(), MSG_NOSIGNAL)) > 0) ronda += static_cast<std::size_t>(n);
    }
    if (ronda > 0) {
      quietas = 0;
    } else {
      ++quietas;
      std::this_thread::sleep_for(kPausaLlena);
    }
  }
}

double Segundos(Reloj::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

ResultadoRafaga MideRafaga(const AjustesRafaga& a, FILE* progreso) {
  ResultadoRafaga res;
  HostSordo host;
  OpcionesRelevo o;
  o.capacidad = a.llamadas;
  Relevo gw(TiposRelevo().front(), host.puerto(), a.dirBin, o);
  if (!gw.listo()) {
    res.error = "the gateway did not start: " + gw.error();
    return res;
  }
  res.reposo = MideArbol(gw.pid());
  const std::string datos = DatosUsuarioRafaga();
  std::vector<Socket> socios;
  socios.reserve(static_cast<std::size_t>(a.llamadas));
  for (int i = 0; i < a.llamadas; ++i) {
    Socket s = Llama(gw.puerto(), datos);
    if (!s.valido()) {
      res.error = "call " + std::to_string(i + 1) + " could not be set up";
      break;
    }
    socios.push_back(std::move(s));
  }
  if (progreso != nullptr) fprintf(progreso, "  %zu calls set up; their partners send\n", socios.size());
  Atasca(socios);
  res.atascadas = static_cast<int>(socios.size());
  prueba::EsperaHasta([&] { return host.aceptadas() >= res.atascadas; }, kPlazoFin);
  // The last calls' blocks fill: the figure stops growing.
  long antes = -1;
  prueba::EsperaHasta(
      [&] {
        res.cargado = MideArbol(gw.pid());
        const bool quieto = res.cargado.rssKiB == antes;
        antes = res.cargado.rssKiB;
        std::this_thread::sleep_for(200ms);
        return quieto;
      },
      kPlazoFin);

  host.CierraTodas();
  socios.clear();
  const auto fin = Reloj::now();
  prueba::EsperaHasta(
      [&] {
        res.terminadas = MideArbol(gw.pid());
        return res.terminadas.descriptores <= res.reposo.descriptores;
      },
      kPlazoFin);
  std::this_thread::sleep_for(kEsperaDespues);
  res.despues = MideArbol(gw.pid());
  res.segundosDespues = Segundos(Reloj::now() - fin);
  return res;
}

std::string DescribeRafaga(const ResultadoRafaga& r) {
  char texto[512];
  if (!r.error.empty() && r.atascadas == 0) return "burst: " + r.error + "\n";
  const double porLlamada =
      r.atascadas > 0 ? static_cast<double>(r.cargado.rssKiB - r.reposo.rssKiB) / r.atascadas : 0;
  snprintf(texto, sizeof texto,
           "burst of %d stuck calls (the gateway's resident memory):\n"
           "  at rest          %8.1f MiB\n"
           "  calls stuck      %8.1f MiB (%.1f KiB a call)\n"
           "  calls ended      %8.1f MiB\n"
           "  %4.1f s after     %8.1f MiB\n"
           "%s",
           r.atascadas, r.reposo.rssKiB / 1024.0, r.cargado.rssKiB / 1024.0, porLlamada, r.terminadas.rssKiB / 1024.0,
           r.segundosDespues, r.despues.rssKiB / 1024.0, r.error.empty() ? "" : ("  note: " + r.error + "\n").c_str());
  return texto;
}

}  // namespace banco
