/*
 * Helpers of the operator tool's end of a call: splitting host:port text, connecting an IPv4
 * socket (optionally from a chosen local address), relaying a socket against standard input and
 * output, and reading seconds and whole files. RelayEstandar runs one wait loop over the socket
 * and standard input. It copies socket bytes to standard output and passes them to a release
 * watcher, whose codes go to the caller's callback (AvisaLiberacion prints them). It sends
 * standard input to the socket. Failures are returned as text through the error out-parameter.
 */
#include "tools/mvlcall/extremo.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "common/sockets/resolucion.h"
#include "common/sockets/sockets.h"
#include "platform/errores.h"
#include "tools/mvlcall/estandar.h"
#include "tools/registros/registros.h"

namespace extremo {

namespace {

// The size of each read from either side of the relay.
constexpr std::size_t kLargoLectura = 64 * 1024;

// All `n` bytes to standard output, unless its reader went away: the call goes on
// without it.
void EscribeTodo(const uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = EscribeSalida(p, n);
    // After a failed or empty write the remaining bytes are dropped without notice.
    if (r <= 0) return;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
}

}  // namespace

bool PartirDireccion(const std::string& texto, std::string* host, uint16_t* puerto) {
  // The last colon splits: "db:8080" gives host "db" and port 8080, while ":80" and "db:" are
  // rejected.
  const auto dp = texto.rfind(':');
  if (dp == std::string::npos || dp == 0 || dp + 1 == texto.size()) return false;
  const std::string p = texto.substr(dp + 1);
  if (!std::all_of(p.begin(), p.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    return false;
  const long v = std::strtol(p.c_str(), nullptr, 10);
  // Length and value are both checked: "65536" fails on value, and "000080" fails on length even
  // though its value is 80.
  if (p.size() > 5 || v < 0 || v > 65535) return false;
  *host = texto.substr(0, dp);
  *puerto = static_cast<uint16_t>(v);
  return true;
}

int Conecta(const std::string& host, uint16_t puerto, const std::string& origen, std::string* error) {
  std::vector<sockaddr_in> dirs;
  // Only the first resolved address is used, at the connect step.
  const int rc = sockets::ResuelveIPv4(host.c_str(), puerto, &dirs);
  if (rc != 0) {
    *error = host + ": " + TextoErrorSistema(rc);
    return -1;
  }
  int err = 0;
  Socket s(sockets::Crea(AF_INET, SOCK_STREAM, 0, &err));
  if (!s.valido()) {
    *error = std::string("socket: ") + TextoErrorSistema(err);
  } else if (!origen.empty()) {
    // Port zero lets the system pick the local port.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, origen.c_str(), &local.sin_addr) != 1) {
      *error = "not a local IPv4 address: " + origen;
      // Closing makes s invalid, so the connect step is skipped.
      s.cierra();
    } else if (bind(s.fd(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      *error = "bind " + origen + ": " + TextoErrorSistema(sockets::UltimoError());
      s.cierra();
    }
  }
  if (s.valido() && connect(s.fd(), reinterpret_cast<const sockaddr*>(&dirs.front()), sizeof dirs.front()) != 0) {
    *error = "connect " + host + ":" + std::to_string(puerto) + ": " + TextoErrorSistema(sockets::UltimoError());
    s.cierra();
  }
  // The caller takes ownership of the descriptor.
  return s.suelta();
}

bool RelayEstandar(int sock, std::chrono::milliseconds espera, const std::function<void(int)>& aviso,
                   Cuentas* cuentas, std::string* error) {
  EntradaEstandar entrada;
  if (entrada.fd() == kSinSocket) {
    *error = std::string("standard input cannot be relayed: ") + TextoErrorSistema(entrada.error());
    return false;
  }
  Cuentas c;
  // Watches socket bytes for release records across reads and reports their codes in order.
  registros::VigiaLiberacion vigia;
  std::vector<uint8_t> buffer(kLargoLectura);
  bool entradaAbierta = true;
  bool cerradoEnvio = false;
  for (;;) {
    // Rebuilt on each turn so that revents starts clear.
    pollfd fds[2] = {sockets::EntradaEspera(sock, POLLIN), sockets::EntradaEspera(entrada.fd(), POLLIN)};
    const std::size_t n = entradaAbierta ? 2 : 1;
    // After the end of our input, quiet for `espera` ends our side of the call.
    const int timeout = (!entradaAbierta && !cerradoEnvio) ? static_cast<int>(espera.count()) : -1;
    // With espera at 2000 ms and input ended, 2 s of silence on the socket half-closes it; after
    // that the wait has no limit until the peer closes.
    const int r = sockets::Espera(fds, n, timeout);
    // Every loop exit returns true; false means only that standard input could not be set up.
    if (r < 0) break;
    if (r == 0) {
      shutdown(sock, SHUT_WR);
      cerradoEnvio = true;
      continue;
    }
    if (fds[0].revents != 0) {
      const sockets::Resultado l = sockets::Recibe(sock, buffer.data(), buffer.size());
      // The peer's close or a receive error ends the relay.
      if (l.valor <= 0) break;
      const auto largo = static_cast<std::size_t>(l.valor);
      c.recibidos += largo;
      EscribeTodo(buffer.data(), largo);
      for (int codigo : vigia.Alimenta(buffer.data(), largo)) aviso(codigo);
    }
    if (entradaAbierta && fds[1].revents != 0) {
      const ssize_t l = entrada.Lee(buffer.data(), buffer.size());
      if (l <= 0) {
        entradaAbierta = false;
        // A zero or negative espera half-closes at once instead of waiting for quiet.
        if (espera.count() <= 0) {
          shutdown(sock, SHUT_WR);
          cerradoEnvio = true;
        }
        continue;
      }
      const sockets::Resultado e = sockets::EnviaTodo(sock, buffer.data(), static_cast<std::size_t>(l));
      // Added before the check, so the count includes a partial send.
      c.enviados += static_cast<std::size_t>(e.valor);
      if (e.valor != l) break;
    }
  }
  // Optional; when given, it is written on every return after setup.
  if (cuentas != nullptr) *cuentas = c;
  return true;
}

void AvisaLiberacion(int codigo) { fprintf(stderr, "%s\n", registros::TextoAviso(codigo).c_str()); }

bool LeeSegundos(const char* texto, double* segundos) {
  char* fin = nullptr;
  *segundos = strtod(texto, &fin);
  // Accepts "1.5" and "0" but rejects "", "2s" and negatives; *segundos is set even when the text
  // is rejected.
  return fin != texto && *fin == '\0' && *segundos >= 0;
}

bool LeeFichero(const std::string& ruta, std::vector<uint8_t>* bytes) {
  FILE* f = fopen(ruta.c_str(), "rb");
  if (f == nullptr) return false;
  // Cleared only once the file is open, so a file that cannot be opened leaves the vector
  // unchanged.
  bytes->clear();
  uint8_t trozo[4096];
  std::size_t n;
  while ((n = fread(trozo, 1, sizeof trozo, f)) > 0) bytes->insert(bytes->end(), trozo, trozo + n);
  // A read error returns false, with the bytes read so far left in the vector.
  const bool ok = ferror(f) == 0;
  fclose(f);
  return ok;
}

}  // namespace extremo
