#include "gateway/metricas.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "common/alarma/alarma.h"
#include "common/version/version.h"
#include "events/registraevento.h"
#include "gateway/ajustes.h"
#include "gateway/contadores.h"
#include "gateway/datosusuario.h"
#include "gateway/estado.h"
#include "journal/notum.h"

namespace {

// A scrape is one small answer: two threads serve a Prometheus server and a person
// with curl at once.  Connections beyond the queue wait in the listen backlog, so a
// flood of scrapers costs neither threads nor memory.
constexpr std::size_t kHilosMetricas = 2;
constexpr std::size_t kMaxEnCola = 8;
// A scraper that stops reading or writing is dropped after this long.
constexpr time_t kPlazoSegundos = 5;
// A GET has no body worth reading.
constexpr std::size_t kMaxCuerpo = 1024;

constexpr const char* kTipoContenido = "text/plain; version=0.0.4; charset=utf-8";

// httplib's task queue, with a bound: the accept thread waits for room instead of
// queueing without end.
class ColaAcotada final : public httplib::TaskQueue {
 public:
  ColaAcotada() {
    for (std::size_t i = 0; i < kHilosMetricas; ++i) hilos_.emplace_back([this] { Trabaja(); });
  }
  void enqueue(std::function<void()> fn) override {
    std::unique_lock<std::mutex> lock(mtx_);
    cvSitio_.wait(lock, [this] { return trabajos_.size() < kMaxEnCola || cerrada_; });
    trabajos_.push_back(std::move(fn));
    cvTrabajo_.notify_one();
  }
  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mtx_);
      cerrada_ = true;
    }
    cvTrabajo_.notify_all();
    cvSitio_.notify_all();
    for (std::thread& h : hilos_) h.join();
  }

 private:
  void Trabaja() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> lock(mtx_);
        cvTrabajo_.wait(lock, [this] { return !trabajos_.empty() || cerrada_; });
        if (trabajos_.empty()) return;
        fn = std::move(trabajos_.front());
        trabajos_.pop_front();
        cvSitio_.notify_one();
      }
      fn();
    }
  }

  std::mutex mtx_;
  std::condition_variable cvTrabajo_;
  std::condition_variable cvSitio_;
  std::deque<std::function<void()>> trabajos_;
  bool cerrada_ = false;
  std::vector<std::thread> hilos_;
};

// A label value as the text format wants it: backslash, double quote and line feed
// escaped.  Host texts come from the configuration file and may hold anything.
std::string Etiqueta(const std::string& v) {
  std::string r;
  r.reserve(v.size());
  for (char c : v) {
    if (c == '\\' || c == '"') {
      r += '\\';
      r += c;
    } else if (c == '\n') {
      r += "\\n";
    } else {
      r += c;
    }
  }
  return r;
}

class Exposicion {
 public:
  void Cabecera(const char* nombre, const char* tipo, const char* ayuda) {
    t_ += "# HELP ";
    t_ += nombre;
    t_ += ' ';
    t_ += ayuda;
    t_ += "\n# TYPE ";
    t_ += nombre;
    t_ += ' ';
    t_ += tipo;
    t_ += '\n';
  }
  // `etiquetas` is empty or `name="value",...` already escaped.
  void Muestra(const char* nombre, const std::string& etiquetas, uint64_t valor) {
    t_ += nombre;
    if (!etiquetas.empty()) {
      t_ += '{';
      t_ += etiquetas;
      t_ += '}';
    }
    t_ += ' ';
    t_ += std::to_string(valor);
    t_ += '\n';
  }
  void Simple(const char* nombre, const char* tipo, const char* ayuda, uint64_t valor) {
    Cabecera(nombre, tipo, ayuda);
    Muestra(nombre, "", valor);
  }
  std::string Texto() { return std::move(t_); }

 private:
  std::string t_;
};

uint64_t Lee(const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); }

uint64_t NoNegativo(long v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

void Sirve(httplib::Server* servidor) {
  if (!servidor->listen_after_bind()) Alarma(1, "[Metricas] el servidor ha terminado\n");
}

}  // namespace

bool LeeDireccionMetricas(const char* texto, DireccionMetricas& d) {
  if (texto == nullptr) return false;
  const std::string t(texto);
  const std::size_t dosPuntos = t.rfind(':');
  if (dosPuntos == std::string::npos) return false;
  std::string host = t.substr(0, dosPuntos);
  const std::string puerto = t.substr(dosPuntos + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return false;  // an IPv6 address goes in brackets
  }
  if (puerto.empty() || puerto.size() > 5 || puerto.find_first_not_of("0123456789") != std::string::npos) return false;
  const long n = strtol(puerto.c_str(), nullptr, 10);
  if (n > 65535) return false;
  d.host = host.empty() ? "0.0.0.0" : host;
  d.puerto = static_cast<uint16_t>(n);
  return true;
}

std::string TextoMetricas() {
  Exposicion e;
  e.Cabecera("morvale_px_build_info", "gauge", "Version of the running gateway (always 1).");
  e.Muestra("morvale_px_build_info", std::string("version=\"") + mvl::version::kTexto + "\"", 1);
  e.Simple("morvale_px_calls_accepted_total", "counter", "Connections taken off a listener.",
           Lee(g_Contadores.aceptadas));
  e.Simple("morvale_px_calls_setup", "gauge", "Calls in their set-up phase (first record not yet passed on).",
           NoNegativo(LeeCuenta(g_nAccept)));
  e.Simple("morvale_px_calls_relay", "gauge", "Calls in relay.", NoNegativo(LeeCuenta(g_nConexiones)));

  e.Cabecera("morvale_px_calls_refused_total", "counter",
             "Callers refused before their call began: flood rule, share of one address, relay limit.");
  e.Muestra("morvale_px_calls_refused_total", "reason=\"flood\"", Lee(g_Contadores.rechazadasApertura));
  e.Muestra("morvale_px_calls_refused_total", "reason=\"address_share\"", Lee(g_Contadores.rechazadasIp));
  e.Muestra("morvale_px_calls_refused_total", "reason=\"relay_limit\"", Lee(g_Contadores.rechazadasRelay));

  e.Cabecera("morvale_px_release_records_total", "counter", "Release records sent, by diagnostic code.");
  for (int c = 0; c < kCodigosLiberacion; ++c) {
    e.Muestra("morvale_px_release_records_total", "diagnostic=\"" + std::to_string(c) + "\"",
              Lee(g_Contadores.liberaciones[c]));
  }

  e.Cabecera("morvale_px_host_connect_failures_total", "counter", "Failed connects to a route's host, by host.");
  for (const auto& [clave, n] : FallosHost()) {
    // "host:port": the port follows the last colon.
    const std::size_t k = clave.rfind(':');
    e.Muestra("morvale_px_host_connect_failures_total",
              "host=\"" + Etiqueta(clave.substr(0, k)) + "\",port=\"" + Etiqueta(clave.substr(k + 1)) + "\"", n);
  }

  e.Cabecera("morvale_px_relayed_bytes_total", "counter", "Bytes relayed, by direction.");
  e.Muestra("morvale_px_relayed_bytes_total", "direction=\"to_host\"", Lee(g_Contadores.bytesHaciaHost));
  e.Muestra("morvale_px_relayed_bytes_total", "direction=\"to_outside\"", Lee(g_Contadores.bytesHaciaFuera));

  e.Cabecera("morvale_px_reloads_total", "counter", "Configuration reloads, applied or refused (a bad file).");
  e.Muestra("morvale_px_reloads_total", "result=\"applied\"", Lee(g_Contadores.recargasAplicadas));
  e.Muestra("morvale_px_reloads_total", "result=\"refused\"", Lee(g_Contadores.recargasRechazadas));

  const NotumCifras diario = LogCifras();
  e.Cabecera("morvale_px_journal_lines_total", "counter", "Journal lines, written or failed.");
  e.Muestra("morvale_px_journal_lines_total", "result=\"written\"", NoNegativo(diario.lineas));
  e.Muestra("morvale_px_journal_lines_total", "result=\"failed\"", NoNegativo(diario.fallidas));
  return e.Texto();
}

void ArrancaMetricas() {
  const char* texto = getenv(kEnvMetricas);
  if (texto == nullptr) return;
  Alarma(1, "[ProxyTh][getenv][%s=%s]\n", kEnvMetricas, texto);
  DireccionMetricas d;
  if (!LeeDireccionMetricas(texto, d)) {
    RegistraEventoF(nullptr, "Metricas no disponibles: [%s] no es DIRECCION:PUERTO", texto);
    return;
  }
  // Never released: its threads serve until the process ends.
  auto* servidor = new httplib::Server;
  servidor->new_task_queue = [] { return new ColaAcotada; };
  servidor->set_keep_alive_max_count(16);
  servidor->set_keep_alive_timeout(kPlazoSegundos);
  servidor->set_read_timeout(kPlazoSegundos, 0);
  servidor->set_write_timeout(kPlazoSegundos, 0);
  servidor->set_payload_max_length(kMaxCuerpo);
  // The library's default shares the port (SO_REUSEPORT): a second gateway would then
  // take half the scrapes in silence instead of failing to bind.
  servidor->set_socket_options([](int s) {
    int si = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &si, sizeof si);
  });
  servidor->Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(TextoMetricas(), kTipoContenido);
  });
  errno = 0;
  int puerto = d.puerto;
  bool ok;
  if (d.puerto == 0) {
    puerto = servidor->bind_to_any_port(d.host);
    ok = puerto > 0;
  } else {
    ok = servidor->bind_to_port(d.host, d.puerto);
  }
  if (!ok) {
    const int err = errno;
    RegistraEventoF(nullptr, "Metricas no disponibles: [%s:%d] %s", d.host.c_str(), d.puerto,
                    err != 0 ? strerror(err) : "no se puede escuchar");
    delete servidor;
    return;
  }
  try {
    std::thread(Sirve, servidor).detach();
  } catch (const std::system_error& e) {
    RegistraEventoF(nullptr, "Metricas no disponibles: %s", e.what());
    return;  // the bound socket stays with the server, which is kept
  }
  RegistraEventoF(nullptr, "METRICAS [%s:%d]", d.host.c_str(), puerto);
}
