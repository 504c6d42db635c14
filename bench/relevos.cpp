#include "bench/relevos.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iterator>
#include <map>

#include "bench/red.h"

namespace banco {

namespace {

using namespace std::chrono_literals;

// A relay has this long to open its listener; far more than any of them needs.
constexpr prueba::Plazo kPlazoArranque = 20s;
constexpr prueba::Plazo kPlazoParada = 10s;

constexpr const char* kModuloStream = "/usr/lib/nginx/modules/ngx_stream_module.so";

// Connections a peer admits when nothing larger is asked of it.
constexpr int kConexionesPar = 8000;
// Beyond the held calls: the probes after them and a margin.
constexpr int kHolguraPar = 64;
// socat forks a process per call: many thousands of them would measure the machine.
constexpr int kMaxLlamadasSocat = 1000;

// The gateway's settings that the benchmark sets or leaves at their defaults: none of
// them comes in from the environment mvlbench itself was started with.
constexpr const char* kAjustesPasarela[] = {
    "MVL_DBGL",      "TCHECK_CFG",    "HOST_ACT",             "MVL_TIMESCALE",  "CHECK_DNS",       "MVL_WORKERS",
    "MVL_MAX_RELAY", "MVL_MAX_SETUP", "MVL_MAX_SETUP_PER_IP", "MVL_DRAIN_SECS", "MVL_CONNECT_SECS",
    "MVL_PROXY_FROM"};

std::string Local(uint16_t p) { return "127.0.0.1:" + std::to_string(p); }

// HAProxy as a site would set it up for a TCP service: one frontend, one server,
// generous time-outs (a relayed call may stay silent for a long time).  `maxconn` is
// set where HAProxy reads it for the process and for the frontend.  For many held
// calls the descriptors HAProxy wants for its maxconn may pass the hard limit; `no
// strict-limits` lets it start all the same, and the benchmark holds no more calls
// than the limit admits.
std::string ConfigHaproxy(uint16_t escucha, uint16_t host, int maxconn) {
  const std::string mc = std::to_string(maxconn);
  return "global\n"
         "  maxconn " + mc + "\n"
         "  no strict-limits\n"
         "defaults\n"
         "  mode tcp\n"
         "  maxconn " + mc + "\n"
         "  timeout connect 10s\n"
         "  timeout client 1h\n"
         "  timeout server 1h\n"
         "frontend entrada\n"
         "  bind " + Local(escucha) + "\n"
         "  default_backend hosts\n"
         "backend hosts\n"
         "  server host1 " + Local(host) + "\n";
}

// A call through nginx's stream proxy takes two of its "worker connections" (the
// client's and the upstream's).
std::string ConfigNginx(const std::string& dir, uint16_t escucha, uint16_t host, int llamadas) {
  return std::string("load_module ") + kModuloStream + ";\n"
         "worker_processes auto;\n"
         "worker_rlimit_nofile " + std::to_string(2 * llamadas + 256) + ";\n"
         "daemon off;\n"
         "pid " + dir + "/nginx.pid;\n"
         "error_log " + dir + "/error.log warn;\n"
         "events { worker_connections " + std::to_string(2 * llamadas) + "; }\n"
         "stream {\n"
         "  server {\n"
         "    listen " + Local(escucha) + " backlog=4096;\n"
         "    proxy_pass " + Local(host) + ";\n"
         "  }\n"
         "}\n";
}

bool Ejecutable(const std::string& ruta) { return !ruta.empty() && access(ruta.c_str(), X_OK) == 0; }

}  // namespace

const std::vector<TipoRelevo>& TiposRelevo() {
  static const std::vector<TipoRelevo> tipos = {
      {"mvlproxy", "mvlproxy", true, false},      {"mvlproxy+dns", "mvlproxy", true, false},
      {"mvlproxy+proxy", "mvlproxy", true, true}, {"direct", "", false, false},
      {"haproxy", "haproxy", false, false},       {"socat", "socat", false, false},
      {"nginx", "nginx", false, false},
  };
  return tipos;
}

std::map<std::string, std::string> EntornoPasarela(const TipoRelevo& tipo, const OpcionesRelevo& o) {
  std::map<std::string, std::string> e = {
      {"CHECK_DNS", tipo.nombre == "mvlproxy+dns" ? "1" : "0"},
      // Every partner of the benchmark calls from 127.0.0.1, the one loopback address
      // /etc/hosts names (so the reverse look-ups of mvlproxy+dns are answered there);
      // the limit of calls in set-up per source address would refuse the eleventh
      // partner at once, and measure that rule instead of the engine.
      {"MVL_MAX_SETUP_PER_IP", "0"},
      // Likewise the flood rule: a hundred partners that call at once have more than
      // forty calls in their set-up phase at a time, and the default threshold would
      // refuse calls HAProxy takes.  A site with that many partners raises it; the rule
      // itself is tested by `make test`.
      {"MVL_MAX_SETUP", "1000"},
  };
  // The partners play the balancer too: their own address is trusted with a header.
  if (tipo.cabeceraProxy) e["MVL_PROXY_FROM"] = "127.0.0.1";
  if (o.capacidad > kMaxRelevoPasarela) e["MVL_MAX_RELAY"] = std::to_string(o.capacidad);
  for (const auto& [k, v] : o.entornoPasarela) e[k] = v;
  return e;
}

std::string BuscaPrograma(const std::string& programa, const std::string& dirBin) {
  if (programa == "mvlproxy") {
    const std::string r = dirBin + "/mvlproxy";
    return Ejecutable(r) ? r : "";
  }
  if (programa == "nginx" && access(kModuloStream, R_OK) != 0) return "";
  std::string camino = getenv("PATH") != nullptr ? getenv("PATH") : "";
  camino += ":/usr/sbin:/usr/bin:/sbin:/bin";
  std::size_t ini = 0;
  while (ini <= camino.size()) {
    const std::size_t fin = camino.find(':', ini);
    const std::string dir = camino.substr(ini, fin == std::string::npos ? std::string::npos : fin - ini);
    if (!dir.empty() && Ejecutable(dir + "/" + programa)) return dir + "/" + programa;
    if (fin == std::string::npos) break;
    ini = fin + 1;
  }
  return "";
}

Relevo::Relevo(const TipoRelevo& tipo, uint16_t host, const std::string& dirBin, const OpcionesRelevo& o)
    : tipo_(tipo) {
  if (tipo.programa.empty()) {  // the direct connection: the partner talks to the host
    puerto_ = host;
    listo_ = true;
    return;
  }
  const std::string programa = BuscaPrograma(tipo.programa, dirBin);
  if (programa.empty()) {
    error_ = tipo.programa + " is not installed";
    return;
  }
  if (tipo.programa == "socat" && o.capacidad > kMaxLlamadasSocat) {
    error_ = "socat runs a process per call; not started for more than " + std::to_string(kMaxLlamadasSocat) +
             " calls";
    return;
  }
  const int conexiones = std::max(kConexionesPar, o.capacidad + kHolguraPar);
  puerto_ = PuertoParaRelevo();
  const std::string& d = dir_.ruta();
  if (tipo.programa == "mvlproxy") {
    dir_.Escribe("mvlproxy.cfg", "[" + Local(puerto_) + "]\nip morvale = " + Local(host) + "\n[]\n");
    Arranca(programa, {}, EntornoPasarela(tipo, o));
  } else if (tipo.programa == "haproxy") {
    dir_.Escribe("haproxy.cfg", ConfigHaproxy(puerto_, host, conexiones));
    Arranca(programa, {"-db", "-f", d + "/haproxy.cfg"}, {});
  } else if (tipo.programa == "socat") {
    Arranca(programa,
            {"TCP4-LISTEN:" + std::to_string(puerto_) + ",bind=127.0.0.1,reuseaddr,fork,backlog=4096",
             "TCP4:" + Local(host)},
            {});
  } else if (tipo.programa == "nginx") {
    dir_.Escribe("nginx.conf", ConfigNginx(d, puerto_, host, conexiones));
    Arranca(programa, {"-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"}, {});
  }
}

bool Relevo::Arranca(const std::string& programa, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& entorno) {
  prueba::Proceso::Opciones op;
  op.dir = dir_.ruta();
  op.etiqueta = tipo_.programa;
  op.entorno = entorno;
  // The gateway as a site runs it: default log level, no reload, no active-host mode,
  // real waits, and only the settings the benchmark gives it.
  op.quitar.assign(std::begin(kAjustesPasarela), std::end(kAjustesPasarela));
  proceso_ = std::make_unique<prueba::Proceso>(programa, args, op);
  listo_ = prueba::EsperaHasta([&] { return Escuchando(puerto_) || !proceso_->Vivo(); }, kPlazoArranque) &&
           proceso_->Vivo();
  if (!listo_) error_ = tipo_.programa + " did not start: " + proceso_->Errores();
  return listo_;
}

Relevo::~Relevo() {
  if (!proceso_) return;
  proceso_->Senal(SIGTERM);
  if (!proceso_->Espera(kPlazoParada)) proceso_->Senal(SIGKILL);
  proceso_->Espera(kPlazoParada);
}

}  // namespace banco
