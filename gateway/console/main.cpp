// mvlproxy: the gateway as a console program.  Without arguments it runs the gateway
// on the settings of the environment and the files of the working directory;
// `--check [DIR]` checks those files instead, `--help` and `--version` say what it is.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "gateway/comprobacion.h"
#include "gateway/estado.h"
#include "gateway/inicio.h"
#include "gateway/proxy.h"

namespace {

constexpr const char* kUso =
    "Usage: mvlproxy [--check [DIR]]\n"
    "\n"
    "Runs the Morvale/PX gateway in the working directory: listeners and routes from\n"
    "mvlproxy.cfg, allowed hosts from ipPermitidas.cfg, untraced callers from\n"
    "ipnotraza.cfg, the syslog collector from syslog.cfg, the journal's rotation from\n"
    "morvalepx.dat.  The level log goes to standard error, the journal to log.txt.\n"
    "\n"
    "  -c, --check [DIR]  check the files of DIR (default: the working directory) as\n"
    "                     the gateway would read them at start, print each problem as\n"
    "                     FILE:LINE: ..., open no socket; exit 0 when the gateway\n"
    "                     would start with them, 1 otherwise\n"
    "  -h, --help         show this help and exit\n"
    "      --version      show the version and exit\n"
    "\n"
    "Settings (environment): MVL_DBGL, TCHECK_CFG, HOST_ACT, CHECK_DNS, MVL_WORKERS,\n"
    "MVL_MAX_RELAY, MVL_MAX_SETUP, MVL_MAX_SETUP_PER_IP, MVL_DRAIN_SECS,\n"
    "MVL_CONNECT_SECS, MVL_METRICS (address of GET /metrics, e.g. 127.0.0.1:9470).\n"
    "Signals: SIGHUP reads mvlproxy.cfg again and applies it when it is valid;\n"
    "SIGINT and SIGTERM stop the gateway.\n";

enum Opcion { kOpcionVersion = 1000 };

int Comprueba(const char* dir) {
  if (chdir(dir) != 0) {
    fprintf(stderr, "mvlproxy: %s: %s\n", dir, strerror(errno));
    return 1;
  }
  return ComprobarDirectorio(stdout, dir);
}

}  // namespace

int main(int argc, char** argv) {
  static const option kOpciones[] = {
      {"check", no_argument, nullptr, 'c'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, kOpcionVersion},
      {nullptr, 0, nullptr, 0},
  };
  bool comprobar = false;
  for (int o; (o = getopt_long(argc, argv, "ch", kOpciones, nullptr)) != -1;) {
    switch (o) {
      case 'c':
        comprobar = true;
        break;
      case 'h':
        fputs(kUso, stdout);
        return 0;
      case kOpcionVersion:
        printf("mvlproxy (Morvale/PX) %s, V%d R%d - %s\n", mvl::version::kTexto, kVersion, kRelease, kFechaVersion);
        return 0;
      default:
        fputs("Try 'mvlproxy --help'.\n", stderr);
        return 2;
    }
  }
  // The gateway itself ignores words that are not options, as it always did; the
  // check takes one, its folder.
  const int restantes = argc - optind;
  if (comprobar && restantes > 1) {
    fprintf(stderr, "mvlproxy: unexpected argument '%s'\nTry 'mvlproxy --help'.\n", argv[optind + 1]);
    return 2;
  }
  if (comprobar) return Comprueba(restantes == 1 ? argv[optind] : ".");

  // SIGHUP reads the configuration again once the gateway's signal thread waits for
  // it; until then it would end the process, so it waits blocked.
  sigset_t recarga;
  sigemptyset(&recarga);
  sigaddset(&recarga, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &recarga, nullptr);

  const char* programa = argv[0] != nullptr ? argv[0] : "";
  fprintf(stderr, "%s V%d R%d - %s\n", programa, kVersion, kRelease, kFechaVersion);
  if (IniciaProxy(nullptr) != 1) return -1;
  return ProxyTh();
}
