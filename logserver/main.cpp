// bitasrv: the log server.  Takes no arguments; it runs in the working directory of
// the service that starts it, where it finds the journal and the configurations.
// `-h`/`--help` and `--version` are answered and end it; any other option or word is
// a usage error (status 2), never a server started on a mistyped line.
#include <string>
#include <vector>

#include "common/opciones/opciones.h"
#include "logserver/servidor.h"

namespace {

constexpr const char* kAyuda =
    "Usage: bitasrv\n"
    "  or:  bitasrv --help | --version\n"
    "\n"
    "The Morvale/PX log server.  It takes no arguments: it owns an IPC queue and\n"
    "answers, with message 130, whether the gateway runs, lines of the gateway's\n"
    "journal and the gateway's configuration file, all from its working folder.  The\n"
    "log-server service mvlproxylogserv runs it as a hidden child in the service's\n"
    "folder.\n"
    "\n"
    "Files of the working folder:\n"
    "  log.txt, logindex.txt  the journal and its index (rebuilt when missing)\n"
    "  mvlproxy.cfg           the configuration file\n"
    "  bitasrv.cfg            PUERTO=<port>: the queue's port\n"
    "  bitasrv.log            the level log\n"
    "\n"
    "Environment:\n"
    "  MVL_DBGL           level of bitasrv.log: 0 off, 1 start-up facts and failures\n"
    "                     (the default), 2 trace, 3 memory detail\n"
    "  MVL_IPC_KEY_BASE   base of the queue ports (8000); without bitasrv.cfg the\n"
    "                     queue listens on the base + 120\n"
    "\n"
    "It ends on a STOP message (status 0), a queue error (0), a queue that cannot be\n"
    "made (255) or a signal (the signal's number); a usage error ends it with 2.\n";

constexpr int kSalidaUso = 2;

}  // namespace

int main(int argc, char** argv) {
  static const option kSinOpciones[] = {{nullptr, 0, nullptr, 0}};
  std::vector<std::string> palabras;
  const auto leida = mvl::opciones::LeeLinea(
      argc, argv, "bitasrv", kAyuda, "", kSinOpciones, [](int, const char*) { return std::string(); }, palabras);
  if (leida != mvl::opciones::Lectura::kSigue) return leida == mvl::opciones::Lectura::kRespondida ? 0 : kSalidaUso;
  if (!palabras.empty()) return mvl::opciones::ErrorUso("bitasrv", "unexpected argument " + palabras[0], kSalidaUso);
  return bitasrv::Ejecuta(argv[0] != nullptr ? argv[0] : "bitasrv");
}
