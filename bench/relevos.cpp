#include "bench/relevos.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <map>

#include "bench/red.h"

namespace banco {

namespace {

using namespace std::chrono_literals;

// A relay has this long to open its listener; far more than any of them needs.
constexpr prueba::Plazo kPlazoArranque = 20s;
constexpr prueba::Plazo kPlazoParada = 10s;

constexpr const char* kModuloStream = "/usr/lib/nginx/modules/ngx_stream_module.so";

std::string Local(uint16_t p) { return "127.0.0.1:" + std::to_string(p); }

// HAProxy as a site would set it up for a TCP service: one frontend, one server,
// generous time-outs (a relayed call may stay silent for a long time).
std::string ConfigHaproxy(uint16_t escucha, uint16_t host) {
  return "global\n"
         "  maxconn 8000\n"
         "defaults\n"
         "  mode tcp\n"
         "  timeout connect 10s\n"
         "  timeout client 1h\n"
         "  timeout server 1h\n"
         "frontend entrada\n"
         "  bind " + Local(escucha) + "\n"
         "  default_backend hosts\n"
         "backend hosts\n"
         "  server host1 " + Local(host) + "\n";
}

std::string ConfigNginx(const std::string& dir, uint16_t escucha, uint16_t host) {
  return std::string("load_module ") + kModuloStream + ";\n"
         "worker_processes auto;\n"
         "worker_rlimit_nofile 8192;\n"
         "daemon off;\n"
         "pid " + dir + "/nginx.pid;\n"
         "error_log " + dir + "/error.log warn;\n"
         "events { worker_connections 4096; }\n"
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
      {"mvlproxy", "mvlproxy", true},   {"mvlproxy+dns", "mvlproxy", true}, {"direct", "", false},
      {"haproxy", "haproxy", false},    {"socat", "socat", false},          {"nginx", "nginx", false},
  };
  return tipos;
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

Relevo::Relevo(const TipoRelevo& tipo, uint16_t host, const std::string& dirBin) : tipo_(tipo) {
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
  puerto_ = PuertoParaRelevo();
  const std::string& d = dir_.ruta();
  if (tipo.programa == "mvlproxy") {
    dir_.Escribe("mvlproxy.cfg", "[" + Local(puerto_) + "]\nip morvale = " + Local(host) + "\n[]\n");
    Arranca(programa, {}, {{"CHECK_DNS", tipo.nombre == "mvlproxy+dns" ? "1" : "0"}});
  } else if (tipo.programa == "haproxy") {
    dir_.Escribe("haproxy.cfg", ConfigHaproxy(puerto_, host));
    Arranca(programa, {"-db", "-f", d + "/haproxy.cfg"}, {});
  } else if (tipo.programa == "socat") {
    Arranca(programa,
            {"TCP4-LISTEN:" + std::to_string(puerto_) + ",bind=127.0.0.1,reuseaddr,fork,backlog=4096",
             "TCP4:" + Local(host)},
            {});
  } else if (tipo.programa == "nginx") {
    dir_.Escribe("nginx.conf", ConfigNginx(d, puerto_, host));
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
  // real waits.
  op.quitar = {"MVL_DBGL", "TCHECK_CFG", "HOST_ACT", "MVL_TIMESCALE"};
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
