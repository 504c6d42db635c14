// mvlproxyserv: the gateway as a service.  "install" [instance] and "remove" manage
// the service, "--help" and "--version" say what it is; started by the service
// manager it runs the gateway.  Anything else is a usage error (status 2).
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "common/opciones/opciones.h"
#include "gateway/comprobacion.h"
#include "common/senales/senales.h"
#include "gateway/inicio.h"
#include "gateway/service/proxyservicio.h"

namespace {

constexpr const char* kUso =
    "Usage: mvlproxyserv install [WORD] | remove [WORD]\n"
    "  or:  mvlproxyserv --check[=DIR] | --help | --version\n"
    "\n"
    "The Morvale/PX gateway as a service of the site's service manager.\n"
    "\n"
    "  install [WORD]  install the service mvlproxyserv (display name MorvalePX), or\n"
    "                  the instance mvlproxyservWORD (MorvalePX WORD), started\n"
    "                  automatically with this program's folder as its directory\n"
    "  remove [WORD]   stop the service (or the instance) if it runs, and remove it\n"
    "  -c, --check [DIR]  check the files of DIR (default: the working directory) as\n"
    "                  the gateway would read them, as mvlproxy --check does (exit 0\n"
    "                  when the gateway would start with them, 1 otherwise); the\n"
    "                  service's unit runs it before a reload\n"
    "  -h, --help      show this help and exit\n"
    "      --version   show the version and exit\n"
    "\n"
    "Started by the service manager (mvlsc start mvlproxyserv), it runs the gateway on\n"
    "the files of its program's folder, with its settings from the registry key\n"
    "SOFTWARE\\MORVALE\\<service name> (file: MVL_REGISTRY, default\n"
    "/etc/morvale/registry.reg).  SIGHUP reads mvlproxy.cfg again; SIGUSR1 reopens\n"
    "the level log and the journal after a rotation; SIGTERM stops it.\n"
    "\n"
    "Exit status: 0; 1 when install or remove failed (or --check found the files\n"
    "wrong); 2 for a usage error.\n";

}  // namespace

int main(int argc, char** argv) {
  bool comprobar = false;
  std::string dirComprobar;
  std::vector<std::string> palabras;
  const auto leida = LeeLineaGateway(argc, argv, "mvlproxyserv", kUso, comprobar, dirComprobar, palabras);
  if (leida != mvl::opciones::Lectura::kSigue) return leida == mvl::opciones::Lectura::kRespondida ? 0 : kSalidaUsoServicio;
  // The check of the folder the service works in, before its unit reloads it: the
  // same readers as `mvlproxy --check`, from the service's own program.
  if (comprobar) {
    if (!palabras.empty())
      return mvl::opciones::ErrorUso("mvlproxyserv", "unexpected argument " + palabras.front(), kSalidaUsoServicio);
    return ComprobarCarpeta("mvlproxyserv", dirComprobar.empty() ? "." : dirComprobar.c_str());
  }
  const bool orden = !palabras.empty() && (palabras[0] == "install" || palabras[0] == "remove");
  if (!orden) {
    // SIGTERM is the manager's STOP even once the gateway's signal thread waits for
    // it.  SIGINT, SIGHUP and SIGUSR1 are left to that thread, as in the console
    // program: blocked before any thread starts, so that no other thread takes them
    // with their default action (which would end the process).
    DesviaSenalTerminacion(PideParadaServicio);
    mvl::senales::Bloquea({SIGINT, mvl::senales::kSenalRecarga, mvl::senales::kSenalReabre});
  }
  return ArrancaServicio(argc, argv, kDefinicionServicioProxy);
}
