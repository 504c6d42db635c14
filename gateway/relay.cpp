#include "gateway/relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/alarma/alarma.h"
#include "common/alarma/registraevento.h"
#include "common/sockets/conjuntofd.h"
#include "common/sockets/sockets.h"
#include "common/tiempos/tiempos.h"
#include "gateway/datosusuario.h"
#include "gateway/rutas.h"

namespace {

// The relay re-checks readiness before each read; long enough to see data that poll
// has just reported, short enough never to hold a call.
constexpr int kEsperaRecomprobacionMs = 1;

// Waits until `sock` is readable: > 0 ready, 0 time-out, < 0 failed.
int EsperaLectura(int sock, int timeoutMs) {
  ConjuntoFd set;
  ConjuntoFdVacia(&set);
  ConjuntoFdAnade(sock, &set, kFdLectura);
  return PollFdSet(&set, timeoutMs);
}

// The numeric address of the peer of a connected socket, or "" when unknown.
void IpDelPar(int sock, char* ip) {
  ip[0] = '\0';
  sockaddr_in dir{};
  socklen_t largo = sizeof dir;
  if (getpeername(sock, reinterpret_cast<sockaddr*>(&dir), &largo) != 0 || dir.sin_family != AF_INET) return;
  if (inet_ntop(AF_INET, &dir.sin_addr, ip, kLargoIp) == nullptr) ip[0] = '\0';
}

// Refuses a host's request: the host learns why, then the journal line (if any).
int RechazaHost(const DatosAccept* host, int codigo, const ClaveLog* clave, const char* texto) {
  EnviarLiberacion(host->sock, codigo, clave);
  if (texto != nullptr) RegistraEvento(clave, texto);
  return -1;
}

// An outside partner calls a host of the site.  `datos` holds 20 (or 35) bytes.
int AbreLlamadaEntrante(int indice, DatosAccept* pDatosAccept, DatosAccept* pDatosDestino,
                        const uint8_t* datos, ClaveLog* clave) {
  Alarma(2, "DATOS_USUARIO -->HOST\n");
  pDatosAccept->esHost = 0;
  pDatosDestino->esHost = 1;
  ConstruirClaveLog(datos, clave);
  if (ValidarDatosUsuario(datos) == 0) {
    RegistraEvento(clave, "Han llegado datos de usuario invalidos de fuera");
    return -1;
  }
  DatosEncapsulados encapsulado{};
  EncapsularDatosUsuario(datos, pDatosAccept->ip, &encapsulado);
  pDatosDestino->sock = ConectarHost(indice, clave);
  if (pDatosDestino->sock == -1) {
    RegistraEvento(clave, "Imposible conectarse con el Host");
    return -1;
  }
  // A record that reaches the host only in part is of no use to it: the host
  // connection has failed.
  if (EnviarEncapsulados(pDatosDestino->sock, &encapsulado, clave) != static_cast<int>(kLargoEncapsulados)) {
    RegistraEvento(clave, "Error al enviar datos de Usuario encapsulados al host");
    return -1;
  }
  IpDelPar(pDatosDestino->sock, pDatosDestino->ip);
  return pDatosDestino->sock;
}

// A host asks the gateway to call an outside destination.  `registro` holds 112 bytes.
int AbreLlamadaSaliente(DatosAccept* pDatosAccept, DatosAccept* pDatosDestino, uint8_t* registro,
                        ClaveLog* clave) {
  Alarma(2, "HOST --> DATOS_USUARIO\n");
  pDatosAccept->esHost = 1;
  pDatosDestino->esHost = 0;
  const uint8_t* datos = registro + offsetof(DatosEncapsulados, datosUsuario);
  ConstruirClaveLog(datos, clave);
  if (ValidarEncapsulados(registro) == 0)
    return RechazaHost(pDatosAccept, LIB_ENCAPSULADOS_INVALIDOS, clave,
                       "Han llegado datos de usuario invalidos del host");
  if (ValidarDatosUsuario(datos) == 0)
    return RechazaHost(pDatosAccept, LIB_DATOS_USUARIO_INVALIDOS, clave,
                       "Han llegado datos de usuario invalidos del host(Datos Usuario)");
  if (ValidaDireccionIPHost(pDatosAccept->ip, clave) == 0)
    return RechazaHost(pDatosAccept, LIB_HOST_NO_PERMITIDO, clave, nullptr);
  uint16_t puerto = 0;
  if (DameIPPuertoDestino(registro, pDatosDestino->ip, &puerto) == 0)
    return RechazaHost(pDatosAccept, LIB_GETHOSTBYNAME, clave, nullptr);
  pDatosDestino->sock = ConectarFuera(pDatosDestino->ip, puerto, clave);
  if (pDatosDestino->sock == -1) return RechazaHost(pDatosAccept, LIB_CONEXION_EXTERIOR, clave, nullptr);
  // The length byte was validated (19 or 20): 20 or 21 bytes, all inside the record.
  const int largo = datos[0] + 1;
  if (EnviarDatos(pDatosDestino->sock, datos, static_cast<std::size_t>(largo), clave) != largo)
    return RechazaHost(pDatosAccept, LIB_ENVIO_DATOS_USUARIO, clave, "Error al enviar datos de Usuario fuera");
  return pDatosDestino->sock;
}

// The journal lines and release record of a relay read that found the side closed
// (leido 0) or failed (leido < 0, with `err`).
void InformaFinLectura(int hacia, int direccion, ssize_t leido, int err, const ClaveLog* clave, int desde) {
  if (leido == 0) {
    Alarma(2, "Recibido close (socket:%d).\n", desde);
    if (direccion == kDeFueraAHost) {
      RegistraEvento(clave, "Recibido close de fuera. Se envia liberacion al host");
      EnviarLiberacion(hacia, LIB_CONEXION_CERRADA, clave);
    } else {
      RegistraEvento(clave, "Recibido close del host");
    }
    return;
  }
  if (direccion == kDeFueraAHost) {
    RegistraEventoF(clave, "Recibido error de fuera: (%d). Se envia liberacion al host", err);
    EnviarLiberacion(hacia, LIB_CONEXION_CAIDA, clave);
  } else {
    RegistraEventoF(clave, "Enviar Paquete. Recibido error del host: (%d)", err);
  }
}

// A send that failed (nothing, or only part, went): the host is told when the
// outside side cannot be written to.
void InformaFalloEnvio(int desde, int direccion, int err, const ClaveLog* clave) {
  if (direccion == kDeHostAFuera) {
    RegistraEventoF(clave, "Enviar Datos. Recibido error al enviar fuera: (%d). Se envia liberacion al host", err);
    EnviarLiberacion(desde, LIB_ENVIO_DATOS, clave);
  } else {
    RegistraEventoF(clave, "Enviar Datos. Recibido error al enviar al host: (%d)", err);
  }
}

}  // namespace

int AbrirConexion(int indice, DatosAccept* pDatosAccept, DatosAccept* pDatosDestino, ClaveLog* clave) {
  std::memset(clave, 0, sizeof *clave);
  const int listo = EsperaLectura(pDatosAccept->sock, mvl::tiempos::EscaladoMs(mvl::tiempos::kEsperaDatos));
  if (listo <= 0) {
    const bool timeout = listo == 0;
    EnviarLiberacion(pDatosAccept->sock, timeout ? LIB_TIMEOUT : LIB_CONEXION_CAIDA, clave);
    RegistraEventoF(nullptr, timeout ? "Eliminado Cliente(s:%d, ip:%s) por TimeOut"
                                     : "Eliminado Cliente(s:%d, ip:%s) por RST en la red",
                    pDatosAccept->sock, pDatosAccept->ip);
    return -1;
  }
  std::memset(pDatosDestino, 0, sizeof *pDatosDestino);
  pDatosDestino->sock = -1;

  std::vector<uint8_t> registro;
  switch (LeerDatosDesconocidosUsuario(pDatosAccept->sock, pDatosAccept->ip, &registro)) {
    case kLeidoDatosUsuario:
      return AbreLlamadaEntrante(indice, pDatosAccept, pDatosDestino, registro.data(), clave);
    case kLeidoEncapsulados:
      return AbreLlamadaSaliente(pDatosAccept, pDatosDestino, registro.data(), clave);
    default:
      return -1;
  }
}

int ManejaSocketsConnectTh(const DatosAccept* pDatosAccept, const DatosAccept* pDatosDestino,
                           const ClaveLog* clave) {
  ConjuntoFd set;
  ConjuntoFdVacia(&set);
  ConjuntoFdAnade(pDatosAccept->sock, &set, kFdLectura);
  ConjuntoFdAnade(pDatosDestino->sock, &set, kFdLectura);
  const int n = PollFdSet(&set, -1);
  if (n <= 0) {
    RegistraEvento(clave, "Recibido RST. Desconexion.");
    return 0;
  }
  int desde;
  int hacia;
  int direccion;
  const bool aceptadoEsHost = pDatosAccept->esHost == 1;
  // The accepted side goes first when both are ready; the other waits one step.
  if (ConjuntoFdActivo(pDatosAccept->sock, &set, kFdLectura)) {
    desde = pDatosAccept->sock;
    hacia = pDatosDestino->sock;
    direccion = aceptadoEsHost ? kDeHostAFuera : kDeFueraAHost;
  } else if (ConjuntoFdActivo(pDatosDestino->sock, &set, kFdLectura)) {
    desde = pDatosDestino->sock;
    hacia = pDatosAccept->sock;
    direccion = aceptadoEsHost ? kDeFueraAHost : kDeHostAFuera;
  } else {
    RegistraEvento(clave, "No Fd en PollFdSet en ManejaSocketsConnectTh. Desconexion");
    RegistraEventoF(clave, "nRet=%d. pDatosAccept->sock=%d. pDatosDestino->sock=%d", n, pDatosAccept->sock,
                    pDatosDestino->sock);
    return 0;
  }
  auto buffer = std::make_unique<char[]>(kLargoPaquete);  // zero-filled
  return LeeryEnviarPaquete(desde, hacia, direccion, clave, buffer.get()) >= 0 ? 1 : 0;
}

int LeeryEnviarPaquete(int desde, int hacia, int direccion, const ClaveLog* clave, char* buffer) {
  if (EsperaLectura(desde, kEsperaRecomprobacionMs) <= 0) {
    RegistraEvento(clave, "Datos no preparados en LeeryEnviarPaquete. Desconexion.");
    return -1;
  }
  const sockets::Resultado leido = sockets::Recibe(desde, buffer, kLargoPaquete);
  if (leido.valor <= 0) {
    InformaFinLectura(hacia, direccion, leido.valor, leido.err, clave, desde);
    return -1;
  }
  // Everything read is sent, however many writes it takes: no byte of a call is lost.
  const sockets::Resultado enviado = sockets::EnviaTodo(hacia, buffer, static_cast<std::size_t>(leido.valor));
  if (enviado.valor == leido.valor) return static_cast<int>(enviado.valor);
  // Short for good: the connection failed part-way through the write.
  if (enviado.valor > 0)
    RegistraEventoF(clave, "mvlproxy: send %d of %d bytes", static_cast<int>(enviado.valor),
                    static_cast<int>(leido.valor));
  InformaFalloEnvio(desde, direccion, enviado.err, clave);
  return -1;
}

void TrazaConexion(const char* tag, const DatosAccept* pDatosAccept, const DatosAccept* pDatosDestino, int n,
                   const ClaveLog* clave) {
  // The key's texts are terminated inside their fields; the widths only make sure.
  RegistraEventoF(clave,
                  pDatosAccept->esHost == 1 ? "%s %.15s:%d(H)-%.15s:%d T:%d (Loc:%.9s, Rem:%.9s, Apl:%.6s)"
                                            : "%s %.15s:%d-%.15s:%d(H) T:%d (Loc:%.9s, Rem:%.9s, Apl:%.6s)",
                  tag, pDatosAccept->ip, pDatosAccept->sock, pDatosDestino->ip,
                  pDatosDestino->sock, n, clave->origen, clave->destino, clave->aplicacion);
}
