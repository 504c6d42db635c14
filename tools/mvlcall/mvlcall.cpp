// mvlcall: an outside partner's call through a Morvale/PX gateway, for trying a site
// by hand and for scripts.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/opciones/opciones.h"
#include "common/sockets/sockets.h"
#include "tools/mvlcall/extremo.h"
#include "tools/registros/registros.h"

namespace {

// Exit statuses as listed at the end of the help text; 0 is a call made and ended.
constexpr int kSalidaError = 1;
constexpr int kSalidaUso = 2;

// The full help, printed as it stands by --help.
const char kAyuda[] =
    "Usage: mvlcall [options] GATEWAY:PORT CALLING_NIF CALLED_NIF APPLICATION\n"
    "  or:  mvlcall [options] --raw FILE GATEWAY:PORT\n"
    "\n"
    "Calls a host through a Morvale/PX gateway as an outside partner does: sends the\n"
    "user data record, then relays standard input to the call and the call to standard\n"
    "output, byte for byte.  Each release record that arrives is also decoded on\n"
    "standard error, e.g. \"release 11: Se han excedido el numero de conexiones soportadas.\"\n"
    "\n"
    "  CALLING_NIF, CALLED_NIF  a letter or digit, seven digits and a last character,\n"
    "                           as the gateway's journal shows them (A1234567B)\n"
    "  APPLICATION              six letters or digits (APPLI1)\n"
    "\n"
    "options:\n"
    "  --raw FILE    send the bytes of FILE as the first record instead of building one\n"
    "                (for checking how a gateway treats a bad record)\n"
    "  --from ADDR   connect from this local IPv4 address\n"
    "  --wait SECS   once standard input ends, close our side after SECS seconds\n"
    "                without data from the call (default 1; 0 closes at once)\n"
    "  -h, --help    show this text\n"
    "  --version     show the version\n"
    "\n"
    "Exit status: 0 when the call was made and has ended, 1 when the gateway could not\n"
    "be reached or the record not sent, 2 for a usage error.\n";

// raw holds a file path, origen a local address, espera the --wait seconds, and args the
// positional words.
struct Opciones {
  std::string raw;
  std::string origen;
  double espera = 1.0;
  std::vector<std::string> args;
};

int Uso(const std::string& motivo) { return mvl::opciones::ErrorUso("mvlcall", motivo, kSalidaUso); }

// 0 when parsed, -1 after --help or --version, else the exit status.
int LeeOpciones(int argc, char** argv, Opciones* o) {
  // Codes start at 256 so that no long option can be confused with a short one's character.
  enum { kRaw = 256, kFrom, kWait };
  const option largas[] = {{"raw", required_argument, nullptr, kRaw},
                           {"from", required_argument, nullptr, kFrom},
                           {"wait", required_argument, nullptr, kWait},
                           {nullptr, 0, nullptr, 0}};
  const auto leida = mvl::opciones::LeeLinea(
      argc, argv, "mvlcall", kAyuda, "", largas,
      [&](int codigo, const char* valor) -> std::string {
        if (codigo == kRaw) o->raw = valor;
        if (codigo == kFrom) o->origen = valor;
        // A bad --wait value is reported through the usage path.
        if (codigo == kWait && !extremo::LeeSegundos(valor, &o->espera)) return "--wait takes a number of seconds";
        return "";
      },
      o->args);
  // An answered --help or --version gives -1, and main turns that into exit 0.
  if (leida != mvl::opciones::Lectura::kSigue) return leida == mvl::opciones::Lectura::kRespondida ? -1 : kSalidaUso;
  // Raw mode needs only GATEWAY:PORT; otherwise the gateway, calling NIF, called NIF and
  // application are needed.
  const std::size_t esperados = o->raw.empty() ? 4 : 1;
  if (o->args.size() != esperados) return Uso("wrong number of arguments");
  return 0;
}

// The first record: built from the texts, or the file's bytes as they are.
int PrimerRegistro(const Opciones& o, std::vector<uint8_t>* registro) {
  // The file's bytes are sent unchecked, so malformed records can be tried.
  if (!o.raw.empty()) {
    if (extremo::LeeFichero(o.raw, registro)) return 0;
    fprintf(stderr, "mvlcall: cannot read %s\n", o.raw.c_str());
    return kSalidaError;
  }
  DatosUsuario datos{};
  // args[0] is the gateway; the calling NIF comes before the called one here.
  const std::string error = registros::ConstruyeDatosUsuario(o.args[1], o.args[2], o.args[3], &datos);
  if (!error.empty()) return Uso(error);
  // The record's bytes are sent exactly as they lie in memory.
  const auto* p = reinterpret_cast<const uint8_t*>(&datos);
  registro->assign(p, p + sizeof datos);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Opciones o;
  // Options are checked before any socket setup, so usage errors never touch the network.
  if (int r = LeeOpciones(argc, argv, &o); r != 0) return r < 0 ? 0 : r;
  // The socket layer (Winsock on Windows); a peer's close never ends us with SIGPIPE.
  if (TCP_Init() != 0) return kSalidaError;
  std::string host;
  uint16_t puerto = 0;
  // The address is split only after the record is prepared? No: it is split first, so a bad
  // HOST:PORT is a usage error (2) before any file is read.
  if (!extremo::PartirDireccion(o.args[0], &host, &puerto)) return Uso("the gateway is given as HOST:PORT");
  std::vector<uint8_t> registro;
  if (int r = PrimerRegistro(o, &registro); r != 0) return r;

  std::string error;
  // Socket owns the descriptor and closes it on every return path below.
  Socket s(extremo::Conecta(host, puerto, o.origen, &error));
  if (!s.valido()) {
    fprintf(stderr, "mvlcall: %s\n", error.c_str());
    return kSalidaError;
  }
  // A partial send counts as failure. The record always goes out before any byte of standard
  // input.
  if (sockets::EnviaTodo(s.fd(), registro.data(), registro.size()).valor != static_cast<ssize_t>(registro.size())) {
    fprintf(stderr, "mvlcall: the first record could not be sent\n");
    return kSalidaError;
  }
  // Seconds become whole milliseconds: 1.5 gives 1500; fractions below a millisecond truncate, so
  // 0.0004 gives 0.
  const auto espera = std::chrono::milliseconds(static_cast<long long>(o.espera * 1000));
  // No Cuentas is passed, so the bytes moved go unrecorded. A call that relays and ends normally
  // exits with 0.
  if (!extremo::RelayEstandar(s.fd(), espera, extremo::AvisaLiberacion, nullptr, &error)) {
    fprintf(stderr, "mvlcall: %s\n", error.c_str());
    return kSalidaError;
  }
  return 0;
}
