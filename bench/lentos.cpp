/*
 * Starts a gateway with the site's default set-up limits and lets a thread of slow senders trickle
 * an incomplete user data record into it. Each sender comes from its own loopback address and
 * reconnects whenever it is cut. Meanwhile partners call one after another, and each must get its
 * encapsulated record through to a local host listener. MideLentos fixes the order: gateway,
 * senders, a one-second settle, partners, then the cut count; DescribeLentos turns the result into
 * text.
 */
#include "bench/lentos.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "bench/red.h"
#include "bench/relevos.h"
#include "gateway/ajustes.h"
#include "gateway/datosusuario.h"
#include "tools/registros/registros.h"

namespace banco {

namespace {

using namespace std::chrono_literals;

// A partner that has not reached its host by then was refused.
constexpr auto kPlazoSocio = 10s;

// Builds one user data record from fixed test identifiers and returns its raw bytes, so senders
// and partners can write any prefix of it.
std::string DatosUsuarioLentos() {
  DatosUsuario d{};
  registros::ConstruyeDatosUsuario("B1234567X", "A7654321Z", "SLOWS1", &d);
  return std::string(reinterpret_cast<const char*>(&d), sizeof d);
}

// Connects to 127.0.0.1:puerto from the loopback address `origen`.
Socket ConectaDesde(const std::string& origen, uint16_t puerto) {
  // Binding to `origen` before connecting gives each slow sender its own source address, so a
  // per-address limit sees each one separately. Any failure yields an invalid Socket.
  Socket s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valido()) return s;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, origen.c_str(), &local.sin_addr);
  sockaddr_in dir{};
  dir.sin_family = AF_INET;
  dir.sin_port = htons(puerto);
  dir.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s.fd(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(s.fd(), reinterpret_cast<sockaddr*>(&dir), sizeof dir) != 0)
    return Socket();
  return s;
}

// The slow senders, on a thread of their own.
class Lentos {
 public:
  Lentos(int n, uint16_t puerto, std::chrono::milliseconds paso, const std::string& datos)
      : puerto_(puerto), paso_(paso), datos_(datos), lentos_(static_cast<std::size_t>(n)) {
    // Every sender is opened, and has sent its first two bytes, before the thread starts. The
    // vector is never resized afterwards, so the thread's indices stay valid.
    for (std::size_t i = 0; i < lentos_.size(); ++i) Abre(i);
    hilo_ = std::thread([this] { Gira(); });
  }
  ~Lentos() {
    fin_ = true;
    hilo_.join();
  }
  int conectados() const {
    return static_cast<int>(std::count_if(lentos_.begin(), lentos_.end(), [](const Lento& l) { return l.s.valido(); }));
  }
  int cortados() const { return cortados_.load(); }

 private:
  struct Lento {
    Socket s;
    std::size_t enviados = 0;
    Reloj::time_point siguiente;
  };

  void Abre(std::size_t i) {
    Lento& l = lentos_[i];
    l.s = ConectaDesde("127.0.0." + std::to_string(2 + i), puerto_);
    l.enviados = 2;
    l.siguiente = Reloj::now() + paso_;
    if (l.s.valido()) EnviaTodo(l.s.fd(), datos_.data(), 2, Reloj::now() + 1s);
  }

  void Gira() {
    while (!fin_) {
      std::vector<pollfd> fds;
      for (const Lento& l : lentos_) fds.push_back({l.s.fd(), POLLIN, 0});
      // The 20 ms timeout bounds how late a due byte goes out and how long the destructor's join
      // waits for the loop to see `fin_`.
      poll(fds.data(), fds.size(), 20);
      for (std::size_t i = 0; i < lentos_.size(); ++i) {
        Lento& l = lentos_[i];
        // An event means the gateway wrote or closed. Bytes it sent are read and ignored; end of
        // stream or an error counts as a cut and reconnects at once.
        if (fds[i].revents != 0) {
          char b[64];
          if (recv(l.s.fd(), b, sizeof b, MSG_DONTWAIT) > 0) continue;
          ++cortados_;
          Abre(i);
        } else if (Reloj::now() >= l.siguiente && l.enviados + 1 < datos_.size()) {
          // Never the last byte: the record stays incomplete.
          EnviaTodo(l.s.fd(), datos_.data() + l.enviados++, 1, Reloj::now() + 1s);
          // With a `paso` of 50 s and a record of N bytes, bytes 2, 3, ... up to N-2 go out one
          // every 50 s.
          l.siguiente = Reloj::now() + paso_;
        }
      }
    }
  }

  uint16_t puerto_;
  std::chrono::milliseconds paso_;
  std::string datos_;
  std::vector<Lento> lentos_;
  std::atomic<int> cortados_{0};
  std::atomic<bool> fin_{false};
  std::thread hilo_;
};

// One partner: from its connect until its host has the whole encapsulated record;
// < 0 when the host never got it.
double Socio(uint16_t gateway, int escuchaHost, const std::string& datos) {
  // One deadline, ten seconds after t0, bounds the connect and send, the wait on the host's
  // listener and the receipt of the whole record. The first connection accepted there is taken as
  // this partner's.
  const auto t0 = Reloj::now();
  const auto fin = t0 + kPlazoSocio;
  Socket s = ConectaLocal(gateway);
  if (!s.valido() || !EnviaTodo(s.fd(), datos.data(), datos.size(), fin)) return -1;
  pollfd p{escuchaHost, POLLIN, 0};
  const int ms = static_cast<int>(std::chrono::duration_cast<milliseconds>(fin - Reloj::now()).count());
  if (poll(&p, 1, std::max(ms, 0)) != 1) return -1;
  Socket h(accept4(escuchaHost, nullptr, nullptr, SOCK_CLOEXEC));
  char registro[sizeof(DatosEncapsulados)];
  if (!h.valido() || RecibeN(h.fd(), registro, sizeof registro, fin) != sizeof registro) return -1;
  return std::chrono::duration<double>(Reloj::now() - t0).count();
}

}  // namespace

ResultadoLentos MideLentos(const AjustesLentos& a, FILE* progreso) {
  ResultadoLentos res;
  uint16_t puertoHost = 0;
  Socket host = EscuchaLocal(&puertoHost);
  // The set-up phase as a site has it: the benchmark's own raised limits would leave
  // room beside the slow senders.
  OpcionesRelevo o;
  o.entornoPasarela = {{"MVL_MAX_SETUP", std::to_string(kMaxAperturaPorDefecto)},
                       {"MVL_MAX_SETUP_PER_IP", std::to_string(kMaxAperturaIpPorDefecto)}};
  Relevo gw(TiposRelevo().front(), puertoHost, a.dirBin, o);
  if (!gw.listo()) {
    res.error = "the gateway did not start: " + gw.error();
    return res;
  }
  const std::string datos = DatosUsuarioLentos();
  // Converts seconds to whole milliseconds, truncated: the default 50 gives 50000 ms.
  const auto paso = std::chrono::duration_cast<milliseconds>(std::chrono::duration<double>(a.paso));
  Lentos lentos(std::clamp(a.lentos, 1, 200), gw.puerto(), paso, datos);
  // Their connections reach the set-up phase.
  std::this_thread::sleep_for(1s);
  res.lentos = lentos.conectados();
  if (progreso != nullptr) fprintf(progreso, "  %d slow senders hold the set-up phase; partners call\n", res.lentos);
  const auto intervalo = std::chrono::duration_cast<milliseconds>(std::chrono::duration<double>(a.intervalo));
  // Partners run one at a time, with the gap only between them, so a refused one costs up to ten
  // seconds before the next.
  for (int i = 0; i < a.socios; ++i) {
    if (i > 0) std::this_thread::sleep_for(intervalo);
    res.segundos.push_back(Socio(gw.puerto(), host.fd(), datos));
  }
  // Read while the senders still run; their thread stops when `lentos` goes out of scope on
  // return.
  res.cortados = lentos.cortados();
  return res;
}

std::string DescribeLentos(const ResultadoLentos& r) {
  if (!r.error.empty()) return "slow senders: " + r.error + "\n";
  std::string s = "slow senders: " + std::to_string(r.lentos) + " from as many addresses; partners:\n";
  int servidos = 0;
  double peor = 0;
  char linea[96];
  // Refused partners (< 0) count neither as served nor toward the slowest, which stays 0 when none
  // was served.
  for (std::size_t i = 0; i < r.segundos.size(); ++i) {
    const double t = r.segundos[i];
    if (t >= 0) {
      ++servidos;
      peor = std::max(peor, t);
      snprintf(linea, sizeof linea, "  partner %2zu  reached its host in %.3f s\n", i + 1, t);
    } else {
      snprintf(linea, sizeof linea, "  partner %2zu  refused\n", i + 1);
    }
    s += linea;
  }
  snprintf(linea, sizeof linea, "  %d of %zu served (slowest %.3f s); slow senders cut meanwhile: %d\n", servidos,
           r.segundos.size(), peor, r.cortados);
  return s + linea;
}

}  // namespace banco
