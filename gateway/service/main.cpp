// mvlproxyserv: the gateway as a service.  "install" [instance] and "remove" manage
// the service, "--help" and "--version" say what it is; started by the service
// manager it runs the gateway.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>

#include "gateway/estado.h"
#include "gateway/inicio.h"
#include "gateway/service/proxyservicio.h"

namespace {

constexpr const char* kUso =
    "Usage: mvlproxyserv install [WORD] | remove | --help | --version\n"
    "\n"
    "The Morvale/PX gateway as a service of the site's service manager.\n"
    "\n"
    "  install [WORD]  install the service mvlproxyserv (display name MorvalePX), or\n"
    "                  the instance mvlproxyservWORD (MorvalePX WORD), started\n"
    "                  automatically with this program's folder as its directory\n"
    "  remove          stop the service if it runs, and remove it\n"
    "  -h, --help      show this help and exit\n"
    "      --version   show the version and exit\n"
    "\n"
    "Started by the service manager (mvlsc start mvlproxyserv), it runs the gateway on\n"
    "the files of its program's folder, with its settings from the registry key\n"
    "SOFTWARE\\MORVALE\\<service name> (file: MVL_REGISTRY, default\n"
    "/etc/morvale/registry.reg).  SIGHUP reads mvlproxy.cfg again; SIGTERM stops it.\n";

}  // namespace

int main(int argc, char** argv) {
  // Only as the first word: the manager starts an instance with its word there, and
  // every other word keeps its meaning for the service frame.
  if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    fputs(kUso, stdout);
    return 0;
  }
  if (argc >= 2 && strcmp(argv[1], "--version") == 0) {
    printf("mvlproxyserv (Morvale/PX) %s, V%d R%d - %s\n", mvl::version::kTexto, kVersion, kRelease, kFechaVersion);
    return 0;
  }
  const bool orden = argc >= 2 && (strcmp(argv[1], "install") == 0 || strcmp(argv[1], "remove") == 0);
  if (!orden) {
    // SIGTERM is the manager's STOP even once the gateway's signal thread waits for
    // it.  SIGINT and SIGHUP are left to that thread, as in the console program:
    // blocked before any thread starts, so that no other thread takes them with their
    // default action (which would end the process).
    DesviaSenalTerminacion(PideParadaServicio);
    sigset_t senales;
    sigemptyset(&senales);
    sigaddset(&senales, SIGINT);
    sigaddset(&senales, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &senales, nullptr);
  }
  return ArrancaServicio(argc, argv, kDefinicionServicioProxy);
}
