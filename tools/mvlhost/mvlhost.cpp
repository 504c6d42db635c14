// mvlhost: a host of the site, simulated.  It takes the calls a gateway routes to it
// and shows what each one carries; or, as a host does, it asks a gateway to call an
// outside destination for it.
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/opciones/opciones.h"
#include "common/sockets/sockets.h"
#include "common/texto/formato.h"
#include "platform/errores.h"
#include "tools/mvlcall/extremo.h"
#include "tools/registros/registros.h"

namespace {

// Exit status for failures at run time (an unreadable --send file, a socket that cannot listen, a
// gateway that cannot be reached), kept apart from kSalidaUso so scripts can tell a bad command
// line from a failed run.
constexpr int kSalidaError = 1;
constexpr int kSalidaUso = 2;
// Size of the receive buffer that each call's thread allocates for itself; a chunk never exceeds
// it, so echo sends back at most this much per loop turn.
constexpr std::size_t kLargoLectura = 64 * 1024;

const char kAyuda[] =
    "Usage: mvlhost [--bind ADDR] [--port N] [--echo | --sink | --send FILE] [--count N]\n"
    "  or:  mvlhost --call GATEWAY:PORT --to DEST:PORT [options] CALLING CALLED APP\n"
    "\n"
    "A Morvale host, simulated.\n"
    "\n"
    "Listening (the default): takes the calls that a gateway routes to this host.  The\n"
    "first line says where it listens (\"mvlhost: listening on 127.0.0.1:7001\"); for each\n"
    "call it prints the encapsulated record the gateway sent first (NIFs, application,\n"
    "caller's address and name, decoded from EBCDIC), every release record that arrives\n"
    "(\"[1] release 5: La conexion se ha cerrado.\") and the byte counts at the end.\n"
    "  --bind ADDR   listening address (default 127.0.0.1)\n"
    "  --port N      listening port (default 0: the system chooses one)\n"
    "  --echo        send every byte of the call back (default)\n"
    "  --sink        read and drop\n"
    "  --send FILE   send FILE, then close our side of the call\n"
    "  --count N     exit once N calls have ended (default: serve until stopped)\n"
    "\n"
    "Calling (--call): connects to a gateway as a host of the site and asks it to call\n"
    "DEST (a dotted IPv4 address, or a name the gateway resolves) for the call of the\n"
    "calling NIF, the called NIF and the application given (as for mvlcall), then\n"
    "relays standard input and output like mvlcall; release records are decoded on\n"
    "standard error.\n"
    "  --to DEST:PORT  the outside destination\n"
    "  --from ADDR     connect from this local IPv4 address\n"
    "  --wait SECS     once standard input ends, close our side after SECS seconds\n"
    "                  without data from the call (default 1; 0 closes at once)\n"
    "\n"
    "  -h, --help    show this text\n"
    "  --version     show the version\n";

// What the listener does with a call's bytes once the record that opens the call has been read.
enum class Modo { kEco, kSumidero, kFichero };

// An empty pasarela selects listening and a non-empty one selects calling. cuenta 0 means serving
// until stopped, espera is in seconds, and args holds the positional words.
struct Opciones {
  std::string bind = "127.0.0.1";
  uint16_t puerto = 0;
  Modo modo = Modo::kEco;
  std::string fichero;
  long cuenta = 0;
  std::string pasarela;
  std::string destino;
  std::string origen;
  double espera = 1.0;
  std::vector<std::string> args;
};

// Serialises Linea across the call threads so that two calls' lines never interleave on stdout.
std::mutex g_mtxSalida;

// One whole line on stdout, flushed: several calls print at once.
void Linea(const char* formato, ...) MVL_FORMATO_PRINTF(1, 2);
void Linea(const char* formato, ...) {
  std::lock_guard<std::mutex> lock(g_mtxSalida);
  va_list ap;
  va_start(ap, formato);
  vfprintf(stdout, formato, ap);
  va_end(ap);
  // The line feed is added here, so format strings passed to Linea carry none.
  fputc('\n', stdout);
  fflush(stdout);
}

int Uso(const std::string& motivo) { return mvl::opciones::ErrorUso("mvlhost", motivo, kSalidaUso); }

// 0 when parsed, -1 after --help or --version, else the exit status.
int LeeOpciones(int argc, char** argv, Opciones* o) {
  // The codes start at 256 so they can never equal a single-character option's code.
  enum { kBind = 256, kPort, kEcho, kSink, kSend, kCount, kCall, kTo, kFrom, kWait };
  const option largas[] = {
      {"bind", required_argument, nullptr, kBind}, {"port", required_argument, nullptr, kPort},
      {"echo", no_argument, nullptr, kEcho},       {"sink", no_argument, nullptr, kSink},
      {"send", required_argument, nullptr, kSend}, {"count", required_argument, nullptr, kCount},
      {"call", required_argument, nullptr, kCall}, {"to", required_argument, nullptr, kTo},
      {"from", required_argument, nullptr, kFrom}, {"wait", required_argument, nullptr, kWait},
      {nullptr, 0, nullptr, 0}};
  // The lambda runs once per option. It returns an empty string to accept the value or the message
  // of a usage error to refuse it.
  const auto leida = mvl::opciones::LeeLinea(
      argc, argv, "mvlhost", kAyuda, "", largas,
      [&](int codigo, const char* valor) -> std::string {
        long v = 0;
        switch (codigo) {
          case kBind: o->bind = valor; break;
          case kPort:
            // 0 is accepted: Escucha then binds port 0 and prints the port that the system chose.
            if (!mvl::opciones::LeeEntero(valor, 0, 65535, v)) return "--port takes 0 to 65535";
            o->puerto = static_cast<uint16_t>(v);
            break;
          // Each of --echo, --sink and --send overwrites modo, so the last one given wins.
          case kEcho: o->modo = Modo::kEco; break;
          case kSink: o->modo = Modo::kSumidero; break;
          case kSend:
            o->modo = Modo::kFichero;
            o->fichero = valor;
            break;
          case kCount:
            // The range starts at 1, so cuenta stays 0 (serve for ever) only when --count is
            // absent.
            if (!mvl::opciones::LeeEntero(valor, 1, 1000000, o->cuenta)) return "--count takes a positive number";
            break;
          case kCall: o->pasarela = valor; break;
          case kTo: o->destino = valor; break;
          case kFrom: o->origen = valor; break;
          case kWait:
            if (!extremo::LeeSegundos(valor, &o->espera)) return "--wait takes a number of seconds";
            break;
        }
        return "";
      },
      o->args);
  // kRespondida means --help or --version was already answered and maps to -1, which main turns
  // into exit 0; any other stop is a usage error.
  if (leida != mvl::opciones::Lectura::kSigue) return leida == mvl::opciones::Lectura::kRespondida ? -1 : kSalidaUso;
  // Without --call the program listens, and any positional word is refused.
  if (o->pasarela.empty()) return o->args.empty() ? 0 : Uso("listening takes no arguments");
  if (o->destino.empty()) return Uso("--call needs --to DEST:PORT");
  // Calling needs exactly three words: the calling NIF, the called NIF and the application.
  if (o->args.size() != 3) return Uso("--call needs CALLING_NIF CALLED_NIF APPLICATION");
  return 0;
}

// Reads exactly n bytes; fewer when the peer closed or failed first.
std::size_t RecibeExacto(int sock, uint8_t* p, std::size_t n) {
  // Partial reads are added up until n bytes arrive. A result of 0 or below, for a close or a
  // failure, stops the loop, so callers compare the return value with n.
  std::size_t hecho = 0;
  while (hecho < n) {
    const sockets::Resultado r = sockets::Recibe(sock, p + hecho, n - hecho);
    if (r.valor <= 0) break;
    hecho += static_cast<std::size_t>(r.valor);
  }
  return hecho;
}

// One call routed to us: its record first, then the chosen treatment of its bytes.
void AtiendeLlamada(Socket s, long numero, const Opciones& o, const std::vector<uint8_t>& fichero) {
  DatosEncapsulados registro{};
  // The record is read straight into the struct's bytes, so its layout must match the bytes that
  // the gateway sends.
  const std::size_t leidos = RecibeExacto(s.fd(), reinterpret_cast<uint8_t*>(&registro), sizeof registro);
  // If the peer sends 10 bytes and then closes, the line reads "closed after 10 bytes, before a
  // whole record", and nothing else is done for the call.
  if (leidos < sizeof registro) {
    Linea("[%ld] closed after %zu bytes, before a whole record", numero, leidos);
    return;
  }
  Linea("[%ld] call: %s", numero, registros::DescribeEncapsulados(registro).c_str());
  std::size_t entrada = 0;
  std::size_t salida = 0;
  // The whole file goes out before anything is read. Shutting down only the write half lets the
  // gateway see the end of our data while the loop below still reads its bytes until it closes.
  if (o.modo == Modo::kFichero) {
    salida = static_cast<std::size_t>(sockets::EnviaTodo(s.fd(), fichero.data(), fichero.size()).valor);
    shutdown(s.fd(), SHUT_WR);
  }
  // Every received chunk is fed to it in order, and each release code it returns is printed as its
  // own line.
  registros::VigiaLiberacion vigia;
  std::vector<uint8_t> buffer(kLargoLectura);
  for (;;) {
    const sockets::Resultado r = sockets::Recibe(s.fd(), buffer.data(), buffer.size());
    if (r.valor <= 0) break;
    const auto n = static_cast<std::size_t>(r.valor);
    entrada += n;
    for (int codigo : vigia.Alimenta(buffer.data(), n)) Linea("[%ld] %s", numero, registros::TextoAviso(codigo).c_str());
    // In echo mode the chunk just read is sent back. A failed send adds 0 to salida and the loop
    // goes on reading.
    if (o.modo == Modo::kEco) {
      const sockets::Resultado e = sockets::EnviaTodo(s.fd(), buffer.data(), n);
      salida += static_cast<std::size_t>(e.valor > 0 ? e.valor : 0);
    }
  }
  Linea("[%ld] closed: %zu bytes in, %zu bytes out", numero, entrada, salida);
}

int Escucha(const Opciones& o) {
  std::vector<uint8_t> fichero;
  // The file is read once, before listening, and every call's thread shares it by reference.
  if (o.modo == Modo::kFichero && !extremo::LeeFichero(o.fichero, &fichero)) {
    fprintf(stderr, "mvlhost: cannot read %s\n", o.fichero.c_str());
    return kSalidaError;
  }
  sockaddr_in dir{};
  dir.sin_family = AF_INET;
  dir.sin_port = htons(o.puerto);
  // Only a dotted IPv4 address is accepted; host names are not resolved.
  if (inet_pton(AF_INET, o.bind.c_str(), &dir.sin_addr) != 1) return Uso("--bind takes an IPv4 address");
  int err = 0;
  Socket escucha(sockets::Crea(AF_INET, SOCK_STREAM, 0, &err));
  if (escucha.valido()) sockets::ReservaPuerto(escucha.fd());
  if (!escucha.valido() || bind(escucha.fd(), reinterpret_cast<sockaddr*>(&dir), sizeof dir) != 0 ||
      listen(escucha.fd(), SOMAXCONN) != 0) {
    // If Crea failed, err already holds its code. Otherwise the failure came from bind or listen
    // and is read from the socket layer here.
    if (escucha.valido()) err = sockets::UltimoError();
    fprintf(stderr, "mvlhost: cannot listen on %s:%u: %s\n", o.bind.c_str(), o.puerto, TextoErrorSistema(err));
    return kSalidaError;
  }
  // Reading the bound address back makes the first line show the real port, for example 7001
  // instead of 0 after --port 0.
  socklen_t largo = sizeof dir;
  getsockname(escucha.fd(), reinterpret_cast<sockaddr*>(&dir), &largo);
  Linea("mvlhost: listening on %s:%u", o.bind.c_str(), ntohs(dir.sin_port));

  std::vector<std::thread> llamadas;
  // Calls are numbered from 1. With --count 3 the loop accepts calls 1, 2 and 3 and then stops
  // accepting.
  for (long numero = 1; o.cuenta == 0 || numero <= o.cuenta; ++numero) {
    Socket s(sockets::Acepta(escucha.fd(), nullptr, &err));
    if (!s.valido()) {
      // An interrupted or aborted accept uses up no number: --numero cancels the loop's ++numero,
      // so the next call gets the same number.
      if (err == sockets::kErrInterrumpida || err == sockets::kErrAbortada) {
        --numero;
        continue;
      }
      fprintf(stderr, "mvlhost: accept: %s\n", TextoErrorSistema(err));
      // Any other accept error ends accepting. Threads already started under --count are still
      // joined below.
      break;
    }
    // The thread takes ownership of the call's socket, while o and fichero are passed by
    // reference, not copied.
    std::thread hilo(AtiendeLlamada, std::move(s), numero, std::cref(o), std::cref(fichero));
    // Serving for ever, calls are not waited for; with --count they are.
    if (o.cuenta == 0) {
      hilo.detach();
    } else {
      llamadas.push_back(std::move(hilo));
    }
  }
  // Only --count threads are in the list. Exit 0 comes once every counted call has closed.
  for (auto& h : llamadas) h.join();
  return 0;
}

int Llama(const Opciones& o) {
  std::string host;
  std::string destino;
  uint16_t puerto = 0;
  uint16_t puertoDestino = 0;
  if (!extremo::PartirDireccion(o.pasarela, &host, &puerto)) return Uso("--call takes GATEWAY:PORT");
  if (!extremo::PartirDireccion(o.destino, &destino, &puertoDestino)) return Uso("--to takes DEST:PORT");
  DatosUsuario datos{};
  // Each builder returns an empty string on success. The request is built only if the user data
  // was, and the first message becomes the usage error.
  std::string error = registros::ConstruyeDatosUsuario(o.args[0], o.args[1], o.args[2], &datos);
  DatosEncapsulados peticion{};
  if (error.empty()) error = registros::ConstruyePeticion(datos, destino, puertoDestino, &peticion);
  if (!error.empty()) return Uso(error);

  Socket s(extremo::Conecta(host, puerto, o.origen, &error));
  if (!s.valido()) {
    fprintf(stderr, "mvlhost: %s\n", error.c_str());
    return kSalidaError;
  }
  // The whole request record is sent before any relaying; a short send counts as a failure.
  if (sockets::EnviaTodo(s.fd(), &peticion, sizeof peticion).valor != static_cast<ssize_t>(sizeof peticion)) {
    fprintf(stderr, "mvlhost: the request could not be sent\n");
    return kSalidaError;
  }
  // Seconds become milliseconds with the fraction truncated: --wait 1.5 gives 1500 ms, and 0.0004
  // gives 0 ms, which closes at once.
  const auto espera = std::chrono::milliseconds(static_cast<long long>(o.espera * 1000));
  if (!extremo::RelayEstandar(s.fd(), espera, extremo::AvisaLiberacion, nullptr, &error)) {
    fprintf(stderr, "mvlhost: %s\n", error.c_str());
    return kSalidaError;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Opciones o;
  // A negative r means --help or --version was answered, so the exit is 0; a positive r is the
  // usage status.
  if (int r = LeeOpciones(argc, argv, &o); r != 0) return r < 0 ? 0 : r;
  // The socket layer (Winsock on Windows); a peer's close never ends us with SIGPIPE.
  if (TCP_Init() != 0) return kSalidaError;
  // Giving --call chooses the calling role; otherwise the program listens.
  return o.pasarela.empty() ? Escucha(o) : Llama(o);
}
