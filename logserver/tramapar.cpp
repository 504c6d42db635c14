/*
 * Builds and reads the frames that a peer exchanges with an IPC queue over TCP, and opens that TCP
 * connection. CodificaTrama passes the header fields to the library encoder for the towards-queue
 * direction. LeeTrama reads the length prefix, checks it, reads that many body bytes and decodes
 * them into a Trama, all against one deadline. ConectaCola resolves the host to IPv4 addresses and
 * tries each one until a connect succeeds.
 */
#include "logserver/tramapar.h"

#include <cstring>
#include <vector>

#include "common/sockets/resolucion.h"
#include "common/sockets/sockets.h"
#include "libmensa/mvlipc.h"
#include "libmensa/trama.h"

namespace bitasrv::par {

// Compilation fails if the C header struct's size differs from the length the API announces or
// from the minimum message length.
static_assert(sizeof(IpcMsgHeader) == IPC_HEADER_LEN && MinMsgLn == IPC_HEADER_LEN, "the header the C API announces");

namespace {

using Reloj = std::chrono::steady_clock;

// Reads exactly n bytes before `fin`.
Lectura LeeN(int fd, unsigned char* buf, std::size_t n, Reloj::time_point fin) {
  // The deadline is absolute, so each partial receive leaves less time for the next wait. A poll
  // error, or a receive of zero or fewer bytes (peer closed or failed), counts as Cerrada.
  std::size_t hecho = 0;
  while (hecho < n) {
    // The cast truncates: with 0.9 ms left, falta is 0 and the poll only checks once without
    // waiting; Plazo comes only once the deadline has passed.
    auto falta = std::chrono::duration_cast<std::chrono::milliseconds>(fin - Reloj::now()).count();
    if (falta < 0) return Lectura::Plazo;
    pollfd p = sockets::EntradaEspera(fd, POLLIN);
    int rc = sockets::Espera(&p, 1, static_cast<int>(falta));
    if (rc < 0) return Lectura::Cerrada;
    if (rc == 0) return Lectura::Plazo;
    sockets::Resultado r = sockets::Recibe(fd, buf + hecho, n - hecho);
    if (r.valor <= 0) return Lectura::Cerrada;
    hecho += static_cast<std::size_t>(r.valor);
  }
  return Lectura::Hecha;
}

}  // namespace

// The string is sized by LargoTrama(n) and then filled in place; the header's first field is 0 and
// the message id goes through CampoMsgId.
std::string CodificaTrama(int msgId, int32_t type, int32_t instance, const void* datos, std::size_t n) {
  std::string t(LargoTrama(n), '\0');
  ::CodificaTrama(SentidoTrama::kHaciaCola, {0, CampoMsgId(msgId), type, instance}, datos, n,
                  reinterpret_cast<unsigned char*>(t.data()));
  return t;
}

Lectura LeeTrama(int fd, Trama& t, std::chrono::milliseconds plazo) {
  // A single deadline covers both the prefix and the body, so a slow body gets no fresh plazo.
  const Reloj::time_point fin = Reloj::now() + plazo;
  unsigned char prefijo[kIpcPrefijo];
  Lectura l = LeeN(fd, prefijo, sizeof prefijo, fin);
  if (l != Lectura::Hecha) return l;
  const uint32_t largo = LeePrefijo(SentidoTrama::kDesdeCola, prefijo);
  // A rejected length returns Invalida before anything is read into the fixed-size buffer below.
  if (!CuerpoValido(largo)) return Lectura::Invalida;
  unsigned char buf[kIpcMaxFrame];
  l = LeeN(fd, buf, largo, fin);
  if (l != Lectura::Hecha) return l;
  const CuerpoTrama c = DecodificaCuerpo(buf, largo);
  t.msgId = MsgIdDe(c.cabecera);
  t.type = c.cabecera.type;
  t.instance = c.cabecera.instance;
  // The payload is copied out because buf ends when the function returns.
  t.carga.assign(reinterpret_cast<const char*>(c.carga), c.largoCarga);
  return Lectura::Hecha;
}

bool Envia(int fd, const std::string& datos) {
  // A partial send counts as failure: true only when every byte went.
  return sockets::EnviaTodo(fd, datos.data(), datos.size()).valor == static_cast<ssize_t>(datos.size());
}

int ConectaCola(const std::string& host, uint16_t puerto, int* errorResolucion) {
  if (TCP_Init() != 0) {
    sockets::PonError(sockets::kErrRedInalcanzable);
    return -1;
  }
  std::vector<sockaddr_in> dirs;
  if (int rc = sockets::ResuelveIPv4(host.c_str(), puerto, &dirs); rc != 0) {
    if (errorResolucion != nullptr) *errorResolucion = rc;
    sockets::PonError(sockets::kErrInalcanzable);
    return -1;
  }
  // If the resolver returns no address, the error stays kErrRechazada. A socket that cannot be
  // created leaves Crea's error and moves on. After a failed connect the socket is closed and its
  // error kept, so the last failure is the one reported.
  int fd = -1, error = sockets::kErrRechazada;
  for (const sockaddr_in& a : dirs) {
    fd = sockets::Crea(AF_INET, SOCK_STREAM, 0, &error);
    if (fd < 0) continue;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) break;
    error = sockets::UltimoError();
    sockets::Cierra(fd);
    fd = -1;
  }
  if (fd < 0) sockets::PonError(error);
  return fd;
}

}  // namespace bitasrv::par
