/*
 * Turns an operator's texts into the gateway's binary records, relays a connected socket between
 * two file descriptors, and watches the incoming bytes for release records. ConstruyeDatosUsuario
 * packs the two NIFs and the application, and ConstruyePeticion can then wrap that record with a
 * destination address or name. Conecta yields the socket that RelayEstandar later drives; the
 * relay feeds every received piece to one VigiaLiberacion, whose carried tail lets a release
 * record split across reads still be found. Errors come back as text, or as an empty string when
 * all went well, so callers can print them unchanged.
 */
#include "tools/mvlcall/llamada.h"

#include <cstdlib>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/alarma/clavelog.h"
#include "common/sockets/resolucion.h"
#include "common/sockets/sockets.h"
#include "gateway/ebcdic.h"

namespace llamada {

namespace {

// The NIF's textual form: one leading character, kDigitosNif digits, one trailing character.
constexpr std::size_t kLargoNifTexto = 9;  // first character, seven digits, last character
constexpr std::size_t kDigitosNif = 7;
constexpr std::size_t kLargoAplicacion = 6;
// Each read, from the socket or from the input, moves at most 64 KiB, and one buffer serves both.
constexpr std::size_t kLargoLectura = 64 * 1024;

// The range the gateway accepts for a NIF's first character and the application.
bool Representable(char c) { return c >= '0' && c <= 'Z'; }

// Goes through unsigned char because std::toupper is undefined for negative char values.
std::string Mayus(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A NIF's six bytes: its first character, the seven digits packed two to a byte after
// a leading zero half, and its last character.
std::string EmpaquetaNif(const std::string& texto, const char* quien, uint8_t* nif) {
  // The check runs on the upper-cased copy, but error messages quote the text as it was given.
  const std::string t = Mayus(texto);
  if (t.size() != kLargoNifTexto)
    return std::string(quien) + " NIF must have 9 characters (e.g. A1234567B): " + texto;
  if (!Representable(t[0])) return std::string(quien) + " NIF must start with a letter or digit: " + texto;
  for (std::size_t i = 1; i <= kDigitosNif; ++i)
    if (!std::isdigit(static_cast<unsigned char>(t[i])))
      return std::string(quien) + " NIF must have seven digits after its first character: " + texto;
  nif[0] = static_cast<uint8_t>(t[0]);
  // Prefixing "0" makes eight digits, which fill exactly four bytes. For "a1234567b": nif[0]='A',
  // digitos "01234567" gives 0x01 0x23 0x45 0x67, and nif[5]='B'.
  const std::string digitos = "0" + t.substr(1, kDigitosNif);
  for (std::size_t b = 0; b < 4; ++b)
    nif[1 + b] = static_cast<uint8_t>(((digitos[2 * b] - '0') << 4) | (digitos[2 * b + 1] - '0'));
  nif[5] = static_cast<uint8_t>(t[8]);
  return "";
}

void EscribeTodo(int fd, const uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = write(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;  // the reader went away: the call goes on without it
    p += r;
    n -= static_cast<std::size_t>(r);
  }
}

}  // namespace

// Splits at the last colon, so "gw:8080" gives host "gw" and port 8080. A missing colon, an empty
// host and an empty port are all rejected.
bool PartirDireccion(const std::string& texto, std::string* host, uint16_t* puerto) {
  const auto dp = texto.rfind(':');
  if (dp == std::string::npos || dp == 0 || dp + 1 == texto.size()) return false;
  const std::string p = texto.substr(dp + 1);
  if (!std::all_of(p.begin(), p.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    return false;
  const long v = std::strtol(p.c_str(), nullptr, 10);
  // The length check limits the digits to five, so a long run of digits is rejected whatever
  // strtol made of it. "00080" is still taken as port 80.
  if (p.size() > 5 || v < 0 || v > 65535) return false;
  *host = texto.substr(0, dp);
  *puerto = static_cast<uint16_t>(v);
  return true;
}

std::string ConstruyeDatosUsuario(const std::string& llamante, const std::string& llamado,
                                  const std::string& aplicacion, DatosUsuario* datos) {
  // Zeroing first leaves every unfilled byte at 0. When an error is returned, the record may
  // already be partly filled.
  std::memset(datos, 0, sizeof *datos);
  datos->longitud = kLargoDatosUsuario - 1;
  datos->version = kVersionMorvale;
  // The called NIF is checked first, so when both are bad only its error is reported.
  std::string error = EmpaquetaNif(llamado, "called", datos->nifLlamado);
  if (error.empty()) error = EmpaquetaNif(llamante, "calling", datos->nifLlamante);
  if (!error.empty()) return error;
  const std::string apl = Mayus(aplicacion);
  if (apl.size() != kLargoAplicacion || !std::all_of(apl.begin(), apl.end(), Representable))
    return "application must be 6 letters or digits: " + aplicacion;
  std::memcpy(datos->aplicacion, apl.data(), kLargoAplicacion);
  return "";
}

std::string ConstruyePeticion(const DatosUsuario& datos, const std::string& destino, uint16_t puerto,
                              DatosEncapsulados* peticion) {
  std::memset(peticion, 0, sizeof *peticion);
  peticion->longitud = kLargoEncapsulados - 1;
  peticion->tipo = kTipoEncapsulados;
  peticion->longDatosUsuario = kLargoDatosUsuario;
  std::memcpy(peticion->datosUsuario, &datos, sizeof datos);
  peticion->identificacion = kIdEncapsulados;
  EscribeBE16(peticion->puerto, puerto);
  in_addr addr{};
  // Only a complete dotted quad is taken as an address. "10.0.0" fails inet_pton and is sent as a
  // name.
  if (inet_pton(AF_INET, destino.c_str(), &addr) == 1) {
    // s_addr is already in network order, so ip[0] is the first octet as written.
    std::memcpy(peticion->ip, &addr.s_addr, sizeof peticion->ip);
    // A first octet of 0 tells the gateway to resolve the name instead.
    if (peticion->ip[0] == 0) return "a destination address cannot start with 0: " + destino;
    return "";
  }
  if (destino.empty() || destino.size() > kMaxNombreEncapsulado)
    return "a destination name has 1 to 63 characters: " + destino;
  const std::string nombre = Mayus(destino);
  // The name is copied in its ASCII upper-case form and then converted to EBCDIC in place inside
  // the record.
  std::memcpy(peticion->nombre, nombre.data(), nombre.size());
  peticion->longNombre = static_cast<uint8_t>(nombre.size());
  AsciiAEbcdic(peticion->nombre, nombre.size());
  return "";
}

std::string DescribeEncapsulados(const DatosEncapsulados& registro) {
  ClaveLog clave{};
  ConstruirClaveLog(registro.datosUsuario, &clave);
  // The length is clamped so a corrupt longNombre cannot read past the name field. The extra byte
  // in nombre stays zero and ends the string.
  const std::size_t largo = std::min<std::size_t>(registro.longNombre, kMaxNombreEncapsulado);
  unsigned char nombre[kMaxNombreEncapsulado + 1]{};
  std::memcpy(nombre, registro.nombre, largo);
  EbcdicAAscii(nombre, largo);
  char linea[400];
  // The %.9s and %.6s precisions bound the NIF and application fields, so they are read even when
  // not NUL-terminated.
  snprintf(linea, sizeof linea, "calling %.9s called %.9s application %.6s address %u.%u.%u.%u port %u name %s",
           clave.origen, clave.destino, clave.aplicacion, registro.ip[0], registro.ip[1], registro.ip[2],
           registro.ip[3], static_cast<unsigned>(LeeBE16(registro.puerto)),
           largo == 0 ? "-" : reinterpret_cast<const char*>(nombre));
  return linea;
}

std::string TextoAviso(int codigo) {
  const char* texto = TextoLiberacion(codigo);
  // An empty text from TextoLiberacion is shown as "(unknown code)".
  return "release " + std::to_string(codigo) + ": " + (texto[0] != '\0' ? texto : "(unknown code)");
}

std::vector<int> VigiaLiberacion::Alimenta(const uint8_t* datos, std::size_t n) {
  // The window is the carried tail followed by the new piece. A record that began in an earlier
  // piece is therefore matched whole.
  std::vector<uint8_t> ventana = cola_;
  ventana.insert(ventana.end(), datos, datos + n);
  std::vector<int> codigos;
  // A record built with code 0 serves as the template; all of its bytes except offset 3 are
  // compared.
  const PaqueteLiberacion modelo = ConstruirLiberacion(0);
  const auto* m = reinterpret_cast<const uint8_t*>(&modelo);
  for (std::size_t i = 0; i + kLargoLiberacion <= ventana.size(); ++i) {
    const uint8_t* p = ventana.data() + i;
    // Everything but the diagnostic byte (offset 3) is fixed.
    if (std::memcmp(p, m, 3) == 0 && std::memcmp(p + 4, m + 4, kLargoLiberacion - 4) == 0) codigos.push_back(p[3]);
  }
  // Fewer than kLargoLiberacion bytes are kept. No record fits wholly inside the tail, so each
  // record is reported exactly once, in the piece where it ends.
  const std::size_t guarda = std::min(ventana.size(), kLargoLiberacion - 1);
  cola_.assign(ventana.end() - static_cast<std::ptrdiff_t>(guarda), ventana.end());
  return codigos;
}

int Conecta(const std::string& host, uint16_t puerto, const std::string& origen, std::string* error) {
  std::vector<sockaddr_in> dirs;
  // Only the first resolved address is tried.
  const int rc = sockets::ResuelveIPv4(host.c_str(), puerto, &dirs);
  if (rc != 0) {
    *error = host + ": " + gai_strerror(rc);
    return -1;
  }
  Socket s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valido()) {
    *error = std::string("socket: ") + strerror(errno);
  } else if (!origen.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, origen.c_str(), &local.sin_addr) != 1) {
      *error = "not a local IPv4 address: " + origen;
      s.cierra();
    } else if (bind(s.fd(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      *error = "bind " + origen + ": " + strerror(errno);
      s.cierra();
    }
  }
  // When socket creation or bind failed, s is no longer valid and connect is skipped.
  if (s.valido() && connect(s.fd(), reinterpret_cast<const sockaddr*>(&dirs.front()), sizeof dirs.front()) != 0) {
    *error = "connect " + host + ":" + std::to_string(puerto) + ": " + strerror(errno);
    s.cierra();
  }
  // Hands the descriptor to the caller. After cierra, this yields the -1 of a failed connection.
  return s.suelta();
}

Cuentas RelayEstandar(int sock, int entrada, int salida, std::chrono::milliseconds espera,
                      const std::function<void(int)>& aviso) {
  Cuentas cuentas;
  VigiaLiberacion vigia;
  // One buffer serves both directions. Socket bytes are fully written and scanned before the input
  // read below reuses it.
  std::vector<uint8_t> buffer(kLargoLectura);
  bool entradaAbierta = true;
  bool cerradoEnvio = false;
  for (;;) {
    pollfd fds[2] = {{sock, POLLIN, 0}, {entrada, POLLIN, 0}};
    // After input ends, only the socket is polled; fds[1] is left out.
    const nfds_t n = entradaAbierta ? 2 : 1;
    // After the end of our input, quiet for `espera` ends our side of the call.
    const int timeout = (!entradaAbierta && !cerradoEnvio) ? static_cast<int>(espera.count()) : -1;
    const int r = poll(fds, n, timeout);
    if (r < 0 && errno == EINTR) continue;
    // Any other poll error ends the relay, and the counts so far are returned.
    if (r < 0) break;
    if (r == 0) {
      // Only the sending side is shut; the loop goes on receiving until the peer closes.
      shutdown(sock, SHUT_WR);
      cerradoEnvio = true;
      continue;
    }
    if (fds[0].revents != 0) {
      const sockets::Resultado l = sockets::Recibe(sock, buffer.data(), buffer.size());
      // Zero (the peer closed) or an error ends the relay.
      if (l.valor <= 0) break;
      const auto largo = static_cast<std::size_t>(l.valor);
      cuentas.recibidos += largo;
      EscribeTodo(salida, buffer.data(), largo);
      // Codes are reported after their bytes reach the output, in the order they arrived.
      for (int codigo : vigia.Alimenta(buffer.data(), largo)) aviso(codigo);
    }
    if (entradaAbierta && fds[1].revents != 0) {
      const ssize_t l = read(entrada, buffer.data(), buffer.size());
      if (l < 0 && errno == EINTR) continue;
      if (l <= 0) {
        entradaAbierta = false;
        // A zero or negative espera shuts the sending side at once. No timed wait follows, because
        // cerradoEnvio is then set.
        if (espera.count() <= 0) {
          shutdown(sock, SHUT_WR);
          cerradoEnvio = true;
        }
        continue;
      }
      const sockets::Resultado e = sockets::EnviaTodo(sock, buffer.data(), static_cast<std::size_t>(l));
      cuentas.enviados += static_cast<std::size_t>(e.valor);
      // A short send ends the relay. The bytes that did go out are already counted.
      if (e.valor != l) break;
    }
  }
  return cuentas;
}

bool LeeSegundos(const char* texto, double* segundos) {
  char* fin = nullptr;
  *segundos = strtod(texto, &fin);
  // The whole text must be a number and not negative: "1.5" is taken; "", "2s", "-1" and "nan" are
  // refused.
  return fin != texto && *fin == '\0' && *segundos >= 0;
}

// An empty file succeeds with an empty vector. Failure to open and a read error both give false.
bool LeeFichero(const std::string& ruta, std::vector<uint8_t>* bytes) {
  FILE* f = fopen(ruta.c_str(), "rb");
  if (f == nullptr) return false;
  bytes->clear();
  uint8_t trozo[4096];
  std::size_t n;
  while ((n = fread(trozo, 1, sizeof trozo, f)) > 0) bytes->insert(bytes->end(), trozo, trozo + n);
  const bool ok = ferror(f) == 0;
  fclose(f);
  return ok;
}

}  // namespace llamada
