// mvlproxylogserv: the service that runs the log server bitasrv.  "install" and
// "remove" manage the service; started by the service manager it runs bitasrv.
// `--help` and `--version` are answered and end it; anything else is a usage error
// (status 2).
#include <string>
#include <vector>

#include "common/opciones/opciones.h"
#include "logservice/servidorlog.h"

namespace {

// The help text handed to LeeLinea, which answers `--help` with it and ends the program.
constexpr const char* kAyuda =
    "Usage: mvlproxylogserv install | remove\n"
    "  or:  mvlproxylogserv --help | --version\n"
    "\n"
    "The Morvale/PX log-server service (\"mvlproxylogserv\", shown as \"MorvalePX Log\").\n"
    "Run by the service manager (mvlsc start, or its systemd unit), it starts the log\n"
    "server bitasrv of its own folder as a hidden child, and ends it when the service\n"
    "stops; when bitasrv ends by itself, the service stops too.\n"
    "\n"
    "Commands:\n"
    "  install        install the service (automatic start, LocalSystem) that runs\n"
    "                 this program; prints what it does\n"
    "  remove         stop the service if it runs, then delete it\n"
    "\n"
    "Started by hand without these words the program is not a service: it writes its\n"
    "start line to the activity file and ends at once with status 0.  Exit status:\n"
    "0; 1 when install or remove failed; 2 for a usage error.\n"
    "\n"
    "Start parameters (mvlsc start mvlproxylogserv -l3):\n"
    "  -lN            bitasrv runs with MVL_DBGL=N; -l alone removes MVL_DBGL; any\n"
    "                 other -OPTION is reported in the activity file and ignored\n"
    "\n"
    "The service works in its program's folder (the folder of the path it was\n"
    "started as).  There are bitasrv, its bitasrv.cfg and bitasrv.log, the activity\n"
    "file mvlproxylogserv.out, and the gateway's log.txt, logindex.txt and\n"
    "mvlproxy.cfg that bitasrv reads.\n"
    "\n"
    "Environment:\n"
    "  MVL_SCM_DIR    the service database (/var/lib/morvale/scm)\n";

}  // namespace

int main(int argc, char** argv) {
  // A table holding only its all-zero terminating entry: the program declares no options of its
  // own.
  static const option kSinOpciones[] = {{nullptr, 0, nullptr, 0}};
  std::vector<std::string> palabras;
  const auto leida = mvl::opciones::LeeLinea(
      argc, argv, "mvlproxylogserv", kAyuda, "", kSinOpciones, [](int, const char*) { return std::string(); },
      palabras);
  // Any result other than kSigue ends the program here. kRespondida means `--help` or `--version`
  // was answered, which exits 0; every other result exits with kSalidaUsoServicio.
  if (leida != mvl::opciones::Lectura::kSigue) return leida == mvl::opciones::Lectura::kRespondida ? 0 : kSalidaUsoServicio;
  // The service frame gets the whole original argv, not the words LeeLinea collected, and the log
  // server's definition; its result is the exit status.
  return ArrancaServicio(argc, argv, kDefinicionServidorLog);
}
