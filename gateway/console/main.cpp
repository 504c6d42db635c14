// mvlproxy: the gateway as a console program.  Without arguments it runs the gateway
// on the settings of the environment and the files of the working directory;
// `--check [DIR]` checks those files instead, `--help` and `--version` say what it is.
// Any other option or word is a usage error (status 2), never a gateway started on a
// mistyped line.
#include <cstdio>
#include <string>
#include <vector>

#include "common/opciones/opciones.h"
#include "common/senales/senales.h"
#include "gateway/comprobacion.h"
#include "gateway/estado.h"
#include "gateway/inicio.h"
#include "gateway/proxy.h"

namespace {

constexpr const char* kUso =
    "Usage: mvlproxy [--check[=DIR]]\n"
    "\n"
    "Runs the Morvale/PX gateway in the working directory: listeners and routes from\n"
    "mvlproxy.cfg, allowed hosts from ipPermitidas.cfg, untraced callers from\n"
    "ipnotraza.cfg, the syslog collector from syslog.cfg, the journal's rotation from\n"
    "morvalepx.dat.  The level log goes to standard error, the journal to log.txt.\n"
    "\n"
    "  -c, --check [DIR]  check the files of DIR (default: the working directory) as\n"
    "                     the gateway would read them at start, print each problem as\n"
    "                     FILE:LINE: ..., open no socket; exit 0 when the gateway\n"
    "                     would start with them, 1 otherwise (also --check=DIR)\n"
    "  -h, --help         show this help and exit\n"
    "      --version      show the version and exit\n"
    "\n"
    "Settings (environment): MVL_DBGL, TCHECK_CFG, HOST_ACT, CHECK_DNS, MVL_WORKERS,\n"
    "MVL_MAX_RELAY, MVL_MAX_SETUP, MVL_MAX_SETUP_PER_IP, MVL_DRAIN_SECS,\n"
    "MVL_CONNECT_SECS, MVL_METRICS (address of GET /metrics, e.g. 127.0.0.1:9470).\n"
    "Signals: SIGHUP reads mvlproxy.cfg again and applies it when it is valid;\n"
    "SIGUSR1 reopens the journal (and the syslog copy) after a rotation;\n"
    "SIGINT and SIGTERM stop the gateway.\n"
    "\n"
    "Exit status: the stopping signal's number, -1 when the gateway could not start\n"
    "(255 as a Linux shell shows it), 2 for a usage error; --check: 0 or 1.\n";

constexpr int kSalidaUso = 2;

}  // namespace

int main(int argc, char** argv) {
  bool comprobar = false;
  std::string dirComprobar;
  std::vector<std::string> palabras;
  const auto leida = LeeLineaGateway(argc, argv, "mvlproxy", kUso, comprobar, dirComprobar, palabras);
  if (leida != mvl::opciones::Lectura::kSigue) return leida == mvl::opciones::Lectura::kRespondida ? 0 : kSalidaUso;
  // The gateway itself takes no word.
  if (!palabras.empty())
    return mvl::opciones::ErrorUso("mvlproxy", "unexpected argument " + palabras.front(), kSalidaUso);
  if (comprobar) return ComprobarCarpeta("mvlproxy", dirComprobar.empty() ? "." : dirComprobar.c_str());

  // SIGHUP and SIGUSR1 are taken by the gateway's signal thread once it waits for
  // them; until then their default action would end the process, so they wait
  // blocked.
  mvl::senales::Bloquea({mvl::senales::kSenalRecarga, mvl::senales::kSenalReabre});

  const char* programa = argv[0] != nullptr ? argv[0] : "";
  fprintf(stderr, "%s V%d R%d - %s\n", programa, kVersion, kRelease, kFechaVersion);
  if (IniciaProxy(nullptr) != 1) return -1;
  return ProxyTh();
}
