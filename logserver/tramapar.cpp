#include "logserver/tramapar.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/sockets/sockets.h"
#include "libmensa/mvlipc.h"
#include "libmensa/sock_ipc.h"

namespace bitasrv::par {

namespace {

using Reloj = std::chrono::steady_clock;

void PonU32(std::string& s, uint32_t v) {
  for (int desplaza = 24; desplaza >= 0; desplaza -= 8) s += static_cast<char>((v >> desplaza) & 0xFF);
}

uint32_t LeeU32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Reads exactly n bytes before `fin`.
Lectura LeeN(int fd, unsigned char* buf, std::size_t n, Reloj::time_point fin) {
  std::size_t hecho = 0;
  while (hecho < n) {
    auto falta = std::chrono::duration_cast<std::chrono::milliseconds>(fin - Reloj::now()).count();
    if (falta < 0) return Lectura::Plazo;
    pollfd p{fd, POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(falta));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return Lectura::Cerrada;
    if (rc == 0) return Lectura::Plazo;
    sockets::Resultado r = sockets::Recibe(fd, buf + hecho, n - hecho);
    if (r.valor <= 0) return Lectura::Cerrada;
    hecho += static_cast<std::size_t>(r.valor);
  }
  return Lectura::Hecha;
}

}  // namespace

std::string CodificaTrama(int msgId, int32_t type, int32_t instance, const void* datos, std::size_t n) {
  static_assert(sizeof(IpcMsgHeader) == IPC_HEADER_LEN && MinMsgLn == IPC_HEADER_LEN);
  std::string t;
  t.reserve(kIpcPrefijo + MinMsgLn + n);
  PonU32(t, static_cast<uint32_t>(kIpcPrefijo + MinMsgLn + n));
  PonU32(t, 0);  // reserved
  PonU32(t, static_cast<uint32_t>(msgId) & 0xFFFFu);
  PonU32(t, static_cast<uint32_t>(type));
  PonU32(t, static_cast<uint32_t>(instance));
  if (n > 0) t.append(static_cast<const char*>(datos), n);
  return t;
}

Lectura LeeTrama(int fd, Trama& t, std::chrono::milliseconds plazo) {
  const Reloj::time_point fin = Reloj::now() + plazo;
  unsigned char prefijo[kIpcPrefijo];
  Lectura l = LeeN(fd, prefijo, sizeof prefijo, fin);
  if (l != Lectura::Hecha) return l;
  uint32_t largo = LeeU32(prefijo);
  if (largo < static_cast<uint32_t>(MinMsgLn) || largo > static_cast<uint32_t>(kIpcMaxFrame)) return Lectura::Invalida;
  unsigned char buf[kIpcMaxFrame];
  l = LeeN(fd, buf, largo, fin);
  if (l != Lectura::Hecha) return l;
  t.msgId = static_cast<int>(LeeU32(buf + 4) & 0xFFFFu);
  t.type = static_cast<int32_t>(LeeU32(buf + 8));
  t.instance = static_cast<int32_t>(LeeU32(buf + 12));
  t.carga.assign(reinterpret_cast<const char*>(buf + MinMsgLn), largo - MinMsgLn);
  return Lectura::Hecha;
}

bool Envia(int fd, const std::string& datos) {
  return sockets::EnviaTodo(fd, datos.data(), datos.size()).valor == static_cast<ssize_t>(datos.size());
}

int ConectaCola(const std::string& host, uint16_t puerto, int* errorResolucion) {
  addrinfo pista{};
  pista.ai_family = AF_INET;
  pista.ai_socktype = SOCK_STREAM;
  addrinfo* lista = nullptr;
  std::string servicio = std::to_string(puerto);
  int rc = getaddrinfo(host.c_str(), servicio.c_str(), &pista, &lista);
  if (rc != 0) {
    if (errorResolucion != nullptr) *errorResolucion = rc;
    errno = EHOSTUNREACH;
    return -1;
  }
  int fd = -1, error = ECONNREFUSED;
  for (addrinfo* a = lista; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      error = errno;
      continue;
    }
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      error = errno;
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(lista);
  if (fd < 0) errno = error;
  return fd;
}

}  // namespace bitasrv::par
