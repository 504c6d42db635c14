#include "tools/mvlcall/extremo.h"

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
#include <cstdlib>
#include <cstring>

#include "common/sockets/resolucion.h"
#include "common/sockets/sockets.h"
#include "tools/registros/registros.h"

namespace extremo {

namespace {

constexpr std::size_t kLargoLectura = 64 * 1024;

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

bool PartirDireccion(const std::string& texto, std::string* host, uint16_t* puerto) {
  const auto dp = texto.rfind(':');
  if (dp == std::string::npos || dp == 0 || dp + 1 == texto.size()) return false;
  const std::string p = texto.substr(dp + 1);
  if (!std::all_of(p.begin(), p.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    return false;
  const long v = std::strtol(p.c_str(), nullptr, 10);
  if (p.size() > 5 || v < 0 || v > 65535) return false;
  *host = texto.substr(0, dp);
  *puerto = static_cast<uint16_t>(v);
  return true;
}

int Conecta(const std::string& host, uint16_t puerto, const std::string& origen, std::string* error) {
  std::vector<sockaddr_in> dirs;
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
  if (s.valido() && connect(s.fd(), reinterpret_cast<const sockaddr*>(&dirs.front()), sizeof dirs.front()) != 0) {
    *error = "connect " + host + ":" + std::to_string(puerto) + ": " + strerror(errno);
    s.cierra();
  }
  return s.suelta();
}

Cuentas RelayEstandar(int sock, int entrada, int salida, std::chrono::milliseconds espera,
                      const std::function<void(int)>& aviso) {
  Cuentas cuentas;
  registros::VigiaLiberacion vigia;
  std::vector<uint8_t> buffer(kLargoLectura);
  bool entradaAbierta = true;
  bool cerradoEnvio = false;
  for (;;) {
    pollfd fds[2] = {{sock, POLLIN, 0}, {entrada, POLLIN, 0}};
    const nfds_t n = entradaAbierta ? 2 : 1;
    // After the end of our input, quiet for `espera` ends our side of the call.
    const int timeout = (!entradaAbierta && !cerradoEnvio) ? static_cast<int>(espera.count()) : -1;
    const int r = poll(fds, n, timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (r == 0) {
      shutdown(sock, SHUT_WR);
      cerradoEnvio = true;
      continue;
    }
    if (fds[0].revents != 0) {
      const sockets::Resultado l = sockets::Recibe(sock, buffer.data(), buffer.size());
      if (l.valor <= 0) break;
      const auto largo = static_cast<std::size_t>(l.valor);
      cuentas.recibidos += largo;
      EscribeTodo(salida, buffer.data(), largo);
      for (int codigo : vigia.Alimenta(buffer.data(), largo)) aviso(codigo);
    }
    if (entradaAbierta && fds[1].revents != 0) {
      const ssize_t l = read(entrada, buffer.data(), buffer.size());
      if (l < 0 && errno == EINTR) continue;
      if (l <= 0) {
        entradaAbierta = false;
        if (espera.count() <= 0) {
          shutdown(sock, SHUT_WR);
          cerradoEnvio = true;
        }
        continue;
      }
      const sockets::Resultado e = sockets::EnviaTodo(sock, buffer.data(), static_cast<std::size_t>(l));
      cuentas.enviados += static_cast<std::size_t>(e.valor);
      if (e.valor != l) break;
    }
  }
  return cuentas;
}

bool LeeSegundos(const char* texto, double* segundos) {
  char* fin = nullptr;
  *segundos = strtod(texto, &fin);
  return fin != texto && *fin == '\0' && *segundos >= 0;
}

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

}  // namespace extremo
