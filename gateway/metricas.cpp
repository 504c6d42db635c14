#include "gateway/metricas.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/alarma/alarma.h"
#include "common/sockets/conjuntofd.h"
#include "common/sockets/red.h"
#include "common/sockets/sinespera.h"
#include "common/sockets/sockets.h"
#include "common/tiempos/tiempos.h"
#include "common/version/version.h"
#include "events/registraevento.h"
#include "gateway/ajustes.h"
#include "gateway/contadores.h"
#include "gateway/datosusuario.h"
#include "gateway/estado.h"
#include "gateway/peticionhttp.h"
#include "journal/notum.h"
#include "platform/errores.h"
#include "platform/procesos.h"

namespace {

using Reloj = std::chrono::steady_clock;

constexpr const char* kTipoContenido = "text/plain; version=0.0.4; charset=utf-8";

// The page is served by one thread of its own that holds every connection in one
// wait, so that no client, however slowly it sends or reads, holds the page for the
// others: a request must be whole a few seconds after its first byte, an answer taken
// within a few seconds, and an idle connection is closed after a few seconds.  At
// most this many connections are held at once (a Prometheus server and a person
// with curl need two); callers beyond them wait in the listen backlog.
constexpr std::size_t kMaxConexiones = 16;
// Requests served on one connection before it is closed.
constexpr int kMaxPeticiones = 16;
// One read takes at most this much; a request is at most its header block and body.
constexpr std::size_t kBloqueLectura = 4096;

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

// Microseconds as seconds in decimal, without trailing zeroes ("0.0025", "30").
std::string Segundos(uint64_t us) {
  std::string t = std::to_string(us / 1000000);
  uint64_t fraccion = us % 1000000;
  if (fraccion == 0) return t;
  char cifras[8];
  snprintf(cifras, sizeof cifras, "%06llu", static_cast<unsigned long long>(fraccion));
  std::size_t fin = 6;
  while (cifras[fin - 1] == '0') --fin;
  return t + "." + std::string(cifras, fin);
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
  void Muestra(const std::string& nombre, const std::string& etiquetas, uint64_t valor) {
    Muestra(nombre, etiquetas, std::to_string(valor));
  }
  void Muestra(const std::string& nombre, const std::string& etiquetas, const std::string& valor) {
    t_ += nombre;
    if (!etiquetas.empty()) {
      t_ += '{';
      t_ += etiquetas;
      t_ += '}';
    }
    t_ += ' ';
    t_ += valor;
    t_ += '\n';
  }
  // A histogram from its buckets' own counts (the last: above every bound) and its
  // sum, in microseconds, as the format wants it: counts summed up to each bound.
  void Histograma(const char* nombre, const char* ayuda, std::span<const uint64_t> limites,
                  const uint64_t* cubos, uint64_t sumaUs) {
    Cabecera(nombre, "histogram", ayuda);
    const std::string base(nombre);
    uint64_t acumulado = 0;
    for (std::size_t i = 0; i <= limites.size(); ++i) {
      acumulado += cubos[i];
      const std::string le = i < limites.size() ? Segundos(limites[i]) : "+Inf";
      Muestra(base + "_bucket", "le=\"" + le + "\"", acumulado);
    }
    Muestra(base + "_sum", "", Segundos(sumaUs));
    Muestra(base + "_count", "", acumulado);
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

// One client of the page: what it sent that is not a whole request yet, the answer
// going out to it, and the deadline of what it is doing.
struct Cliente {
  Socket s;
  std::string entrada;
  std::string salida;
  std::size_t enviado = 0;
  bool leyendo = true;    // false while an answer goes out
  bool empezada = false;  // a request has begun: the header deadline runs
  bool cerrarTrasEnviar = false;
  bool cerrar = false;    // done with
  int peticiones = 0;
  Reloj::time_point vence{};
};

// The answer to one request, and whether the connection stays open after it.
std::string Contesta(const http::Peticion& p) {
  if (p.ruta != "/metrics") return http::Respuesta(404, "", "", p.mantener);
  if (p.metodo == "GET") return http::Respuesta(200, kTipoContenido, TextoMetricas(), p.mantener);
  if (p.metodo == "HEAD") return http::Respuesta(200, kTipoContenido, TextoMetricas(), p.mantener, true);
  return http::Respuesta(405, "", "", p.mantener);
}

class Pagina {
 public:
  explicit Pagina(Socket escucha) : escucha_(std::move(escucha)) {}

  [[noreturn]] void Sirve() {
    for (;;) {
      ConjuntoFd set;
      ConjuntoFdVacia(&set);
      if (clientes_.size() < kMaxConexiones) ConjuntoFdAnade(escucha_.fd(), &set, kFdLectura);
      std::optional<Reloj::time_point> proximo;
      for (const auto& c : clientes_) {
        ConjuntoFdAnade(c->s.fd(), &set, c->leyendo ? kFdLectura : kFdEscritura);
        if (!proximo || c->vence < *proximo) proximo = c->vence;
      }
      int ms = -1;
      if (proximo) {
        ms = static_cast<int>(std::max<long long>(
            0, std::chrono::ceil<std::chrono::milliseconds>(*proximo - Reloj::now()).count()));
      }
      if (PollFdSet(&set, ms) < 0) {
        Alarma(1, "[Metricas] espera: %s\n", TextoErrorSistema(sockets::UltimoError()));
        std::this_thread::sleep_for(mvl::tiempos::Escalado(mvl::tiempos::kPausaMetricas));
        continue;
      }
      const auto ahora = Reloj::now();
      if (ConjuntoFdActivo(escucha_.fd(), &set, kFdLectura)) Acepta(ahora);
      for (const auto& c : clientes_) {
        if (ConjuntoFdActivo(c->s.fd(), &set, kFdLectura)) Lee(*c, ahora);
        if (ConjuntoFdActivo(c->s.fd(), &set, kFdEscritura)) Escribe(*c, ahora);
        if (!c->cerrar && c->vence <= ahora) {
          Alarma(2, "[Metricas] conexion %d cerrada: %s a tiempo\n", c->s.fd(),
                 !c->leyendo ? "no recoge la respuesta" : c->empezada ? "no completa la peticion" : "sin peticion");
          c->cerrar = true;
        }
      }
      std::erase_if(clientes_, [](const std::unique_ptr<Cliente>& c) { return c->cerrar; });
    }
  }

 private:
  void Acepta(Reloj::time_point ahora) {
    const sockets::Resultado r = sockets::Acepta(escucha_.fd(), nullptr);
    const int fd = static_cast<int>(r.valor);
    if (fd < 0) {
      // Out of descriptors the caller stays in the backlog; the wait is not
      // repeated at once for it.
      if (r.err == sockets::kErrSinDescriptores || r.err == sockets::kErrSinDescriptoresSistema ||
          r.err == sockets::kErrSinBuferes || r.err == sockets::kErrSinMemoria) {
        std::this_thread::sleep_for(mvl::tiempos::Escalado(mvl::tiempos::kPausaMetricas));
      }
      return;
    }
    auto c = std::make_unique<Cliente>();
    c->s = Socket(fd);
    c->vence = ahora + mvl::tiempos::Escalado(mvl::tiempos::kInactividadMetricas);
    clientes_.push_back(std::move(c));
  }

  void Lee(Cliente& c, Reloj::time_point ahora) {
    char buf[kBloqueLectura];
    const sockets::Resultado r = sockets::RecibeSinEspera(c.s.fd(), buf, sizeof buf);
    const ssize_t n = r.valor;
    if (n < 0 && sockets::Bloquearia(r.err)) return;
    if (n <= 0) {
      c.cerrar = true;
      return;
    }
    c.entrada.append(buf, static_cast<std::size_t>(n));
    if (!c.empezada) {
      c.empezada = true;
      c.vence = ahora + mvl::tiempos::Escalado(mvl::tiempos::kCabecerasMetricas);
    }
    Atiende(c, ahora);
  }

  // Answers the request at the start of what came, once it is whole.
  void Atiende(Cliente& c, Reloj::time_point ahora) {
    http::Peticion p;
    std::size_t largo = 0;
    const http::Lectura l = http::Lee(c.entrada, p, largo);
    if (l == http::Lectura::Falta) return;
    ++c.peticiones;
    if (l == http::Lectura::Hecha) {
      c.entrada.erase(0, largo);
      if (c.peticiones >= kMaxPeticiones) p.mantener = false;
      c.salida = Contesta(p);
      c.cerrarTrasEnviar = !p.mantener;
    } else {
      // What follows a request that could not be read cannot be read either.
      c.salida = http::Respuesta(http::Codigo(l), "", "", false);
      c.cerrarTrasEnviar = true;
    }
    c.enviado = 0;
    c.leyendo = false;
    c.vence = ahora + mvl::tiempos::Escalado(mvl::tiempos::kEscrituraMetricas);
    Escribe(c, ahora);
  }

  void Escribe(Cliente& c, Reloj::time_point ahora) {
    while (c.enviado < c.salida.size()) {
      const sockets::Resultado r =
          sockets::EnviaSinEspera(c.s.fd(), c.salida.data() + c.enviado, c.salida.size() - c.enviado);
      const ssize_t n = r.valor;
      if (n < 0 && sockets::Bloquearia(r.err)) return;
      if (n <= 0) {
        c.cerrar = true;
        return;
      }
      c.enviado += static_cast<std::size_t>(n);
    }
    if (c.cerrarTrasEnviar) {
      c.cerrar = true;
      return;
    }
    c.salida.clear();
    c.leyendo = true;
    // A next request may have come with the last one.
    c.empezada = !c.entrada.empty();
    c.vence = ahora + mvl::tiempos::Escalado(c.empezada ? mvl::tiempos::kCabecerasMetricas
                                                        : mvl::tiempos::kInactividadMetricas);
    if (c.empezada) Atiende(c, ahora);
  }

  Socket escucha_;
  std::vector<std::unique_ptr<Cliente>> clientes_;
};

// The listening socket on host:port (a name or a numeric address; the first of its
// addresses that binds), or an invalid one with *err set: a socket error, or the
// resolver's code.
Socket Escucha(const std::string& host, uint16_t puerto, int* err) {
  addrinfo pista{};
  pista.ai_family = AF_UNSPEC;
  pista.ai_socktype = SOCK_STREAM;
  pista.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* lista = nullptr;
  const std::string servicio = std::to_string(puerto);
  const int rc = getaddrinfo(host.c_str(), servicio.c_str(), &pista, &lista);
  if (rc != 0) {
    *err = rc;  // the resolver's code, which TextoErrorSistema reads too
    return Socket();
  }
  *err = sockets::kErrNoDisponible;
  Socket s;
  for (addrinfo* a = lista; a != nullptr && !s.valido(); a = a->ai_next) {
    Socket intento(sockets::Crea(a->ai_family, a->ai_socktype, a->ai_protocol, err));
    if (!intento.valido()) continue;
    if (const int e = sockets::NoBloqueante(intento.fd(), true); e != 0) {
      *err = e;
      continue;
    }
    // Address reuse lets a restarted gateway bind while old connections linger; the
    // port is never shared (no SO_REUSEPORT): a second gateway must fail to bind
    // rather than take half the scrapes in silence.
    sockets::ReservaPuerto(intento.fd());
    if (bind(intento.fd(), a->ai_addr, static_cast<socklen_t>(a->ai_addrlen)) != 0 ||
        listen(intento.fd(), SOMAXCONN) != 0) {
      *err = sockets::UltimoError();
      continue;
    }
    s = std::move(intento);
  }
  freeaddrinfo(lista);
  return s;
}

// The port a listening socket took.
int PuertoDe(const Socket& s) {
  sockaddr_storage dir{};
  socklen_t largo = sizeof dir;
  if (getsockname(s.fd(), reinterpret_cast<sockaddr*>(&dir), &largo) != 0) return -1;
  if (dir.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&dir)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&dir)->sin_port);
}

// The loops' figures added up.  Each block is read as it stands: a figure may lag
// another by the calls of the moment, never go back.
struct Sumas {
  std::vector<std::string> escuchas;  // labels, in slot order
  std::vector<uint64_t> aceptadas;    // by slot (the last: "other")
  std::vector<std::array<uint64_t, kRazonesRechazo>> rechazadas;
  uint64_t liberaciones[kCodigosLiberacion] = {};
  uint64_t bytesHaciaHost = 0;
  uint64_t bytesHaciaFuera = 0;
  uint64_t proxy[kResultadosProxy] = {};
  uint64_t apertura[kMaxLimites + 1] = {};
  uint64_t aperturaUs = 0;
  uint64_t duracion[kMaxLimites + 1] = {};
  uint64_t duracionUs = 0;
};

Sumas Suma() {
  Sumas s;
  s.escuchas = EtiquetasEscucha();
  s.aceptadas.assign(kMaxEtiquetasEscucha + 1, 0);
  s.rechazadas.assign(kMaxEtiquetasEscucha + 1, {});
  for (const CifrasBucle* b : BloquesCifras()) {
    for (int i = 0; i <= kMaxEtiquetasEscucha; ++i) {
      s.aceptadas[i] += b->escuchas[i].aceptadas.Lee();
      for (int r = 0; r < kRazonesRechazo; ++r) s.rechazadas[i][r] += b->escuchas[i].rechazadas[r].Lee();
    }
    for (int c = 0; c < kCodigosLiberacion; ++c) s.liberaciones[c] += b->liberaciones[c].Lee();
    s.bytesHaciaHost += b->bytesHaciaHost.Lee();
    s.bytesHaciaFuera += b->bytesHaciaFuera.Lee();
    for (int r = 0; r < kResultadosProxy; ++r) s.proxy[r] += b->proxy[r].Lee();
    for (std::size_t i = 0; i <= kMaxLimites; ++i) {
      s.apertura[i] += b->apertura.cubos[i].Lee();
      s.duracion[i] += b->duracion.cubos[i].Lee();
    }
    s.aperturaUs += b->apertura.sumaUs.Lee();
    s.duracionUs += b->duracion.sumaUs.Lee();
  }
  return s;
}

// Every listener that has a label, and "other" once some had none.
template <typename F>
void PorEscucha(const Sumas& s, F muestra) {
  for (std::size_t i = 0; i < s.escuchas.size(); ++i) muestra("listener=\"" + Etiqueta(s.escuchas[i]) + "\"", i);
  const std::size_t otras = kRanuraOtras;
  bool alguna = s.aceptadas[otras] > 0;
  for (uint64_t r : s.rechazadas[otras]) alguna = alguna || r > 0;
  if (alguna) muestra("listener=\"other\"", otras);
}

constexpr const char* kRazones[kRazonesRechazo] = {"flood", "address_share", "relay_limit"};
constexpr const char* kResultadosCabecera[kResultadosProxy] = {
    "source", "unknown_source", "local", "empty", "malformed", "too_long", "incomplete", "not_ipv4", "untrusted"};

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
  const Sumas s = Suma();
  Exposicion e;
  e.Cabecera("morvale_px_build_info", "gauge", "Version of the running gateway (always 1).");
  e.Muestra("morvale_px_build_info", std::string("version=\"") + mvl::version::kTexto + "\"", 1);
  char arranque[32];
  snprintf(arranque, sizeof arranque, "%.3f", ArranqueProceso());
  e.Cabecera("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
  e.Muestra("process_start_time_seconds", "", arranque);
  if (const long n = procesos::DescriptoresAbiertos(); n >= 0) {
    e.Simple("process_open_fds", "gauge", "Number of open file descriptors.", static_cast<uint64_t>(n));
  }
  if (const long n = procesos::LimiteDescriptores(); n >= 0) {
    e.Simple("process_max_fds", "gauge", "Maximum number of open file descriptors.", static_cast<uint64_t>(n));
  }
  e.Cabecera("morvale_px_calls_accepted_total", "counter", "Connections taken off a listener.");
  PorEscucha(s, [&](const std::string& l, std::size_t i) {
    e.Muestra("morvale_px_calls_accepted_total", l, s.aceptadas[i]);
  });
  e.Simple("morvale_px_calls_setup", "gauge", "Calls in their set-up phase (first record not yet passed on).",
           NoNegativo(LeeCuenta(g_nAccept)));
  e.Simple("morvale_px_calls_relay", "gauge", "Calls in relay.", NoNegativo(LeeCuenta(g_nConexiones)));

  e.Cabecera("morvale_px_calls_refused_total", "counter",
             "Callers refused before their call began: flood rule, share of one address, relay limit.");
  PorEscucha(s, [&](const std::string& l, std::size_t i) {
    for (int r = 0; r < kRazonesRechazo; ++r) {
      e.Muestra("morvale_px_calls_refused_total", l + ",reason=\"" + kRazones[r] + "\"", s.rechazadas[i][r]);
    }
  });

  e.Cabecera("morvale_px_release_records_total", "counter", "Release records sent, by diagnostic code.");
  for (int c = 0; c < kCodigosLiberacion; ++c) {
    e.Muestra("morvale_px_release_records_total", "diagnostic=\"" + std::to_string(c) + "\"", s.liberaciones[c]);
  }

  e.Cabecera("morvale_px_proxy_connections_total", "counter",
             "Connections from trusted balancers (MVL_PROXY_FROM) by how their PROXY header went, and untrusted "
             "ones that began with a PROXY header.");
  for (int r = 0; r < kResultadosProxy; ++r) {
    e.Muestra("morvale_px_proxy_connections_total", std::string("result=\"") + kResultadosCabecera[r] + "\"",
              s.proxy[r]);
  }

  e.Histograma("morvale_px_call_setup_seconds",
               "Set-up time of the calls that reached relay: from the accept to the call's entry into relay.",
               kLimitesApertura, s.apertura, s.aperturaUs);
  e.Histograma("morvale_px_call_duration_seconds", "Time in relay of the calls that ended, from entry to end.",
               kLimitesDuracion, s.duracion, s.duracionUs);

  e.Cabecera("morvale_px_host_connect_failures_total", "counter", "Failed connects to a route's host, by host.");
  for (const auto& [clave, n] : FallosHost()) {
    // "host:port": the port follows the last colon.
    const std::size_t k = clave.rfind(':');
    e.Muestra("morvale_px_host_connect_failures_total",
              "host=\"" + Etiqueta(clave.substr(0, k)) + "\",port=\"" + Etiqueta(clave.substr(k + 1)) + "\"", n);
  }

  e.Cabecera("morvale_px_relayed_bytes_total", "counter", "Bytes relayed, by direction.");
  e.Muestra("morvale_px_relayed_bytes_total", "direction=\"to_host\"", s.bytesHaciaHost);
  e.Muestra("morvale_px_relayed_bytes_total", "direction=\"to_outside\"", s.bytesHaciaFuera);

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
  int err = 0;
  Socket escucha = Escucha(d.host, d.puerto, &err);
  if (!escucha.valido()) {
    RegistraEventoF(nullptr, "Metricas no disponibles: [%s:%d] %s", d.host.c_str(), d.puerto,
                    err != 0 ? TextoErrorSistema(err) : "no se puede escuchar");
    return;
  }
  const int puerto = PuertoDe(escucha);
  try {
    // Never released: its thread serves until the process ends.
    auto* pagina = new Pagina(std::move(escucha));
    std::thread([pagina] { pagina->Sirve(); }).detach();
  } catch (const std::system_error& e) {
    RegistraEventoF(nullptr, "Metricas no disponibles: %s", e.what());
    return;
  }
  RegistraEventoF(nullptr, "METRICAS [%s:%d]", d.host.c_str(), puerto);
}
