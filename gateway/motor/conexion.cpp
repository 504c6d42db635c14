#include "gateway/motor/conexion.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <utility>

#include "common/alarma/alarma.h"
#include "common/sockets/red.h"
#include "common/sockets/resolucion.h"
#include "common/sockets/sinespera.h"
#include "common/sockets/sockets.h"
#include "common/texto/formato.h"
#include "gateway/ajustes.h"
#include "gateway/contadores.h"
#include "gateway/estado.h"
#include "gateway/motor/resolutor.h"
#include "gateway/rutas.h"
#include "platform/errores.h"

namespace {

void TextoPuerto(uint16_t puerto, char (&texto)[8]) { snprintf(texto, sizeof texto, "%u", puerto); }

// A connect that failed leaves the socket in a state where a new connect is not
// portable; a fresh keep-alive socket takes its place.  The handle that names it: the
// same descriptor number where the system allows, so the lines of the next attempts
// show the number the first one did.
int RenuevaSocket(int sock) {
  const int nuevo = NuevoSocketSaliente();
  if (nuevo < 0) return sock;
  return static_cast<int>(sockets::Sustituye(sock, nuevo).valor);
}

// A helper's line, formatted as the journal's lines are (1000 bytes at most).
void AnotaF(Anotador& anotador, const ClaveLog* clave, const char* formato, ...) MVL_FORMATO_PRINTF(3, 4);
void AnotaF(Anotador& anotador, const ClaveLog* clave, const char* formato, ...) {
  char texto[1000];
  va_list ap;
  va_start(ap, formato);
  vsnprintf(texto, sizeof texto, formato, ap);
  va_end(ap);
  anotador.Anota(clave, texto);
}

// Calls the callback held in `fin`, leaving `fin` empty first: the callback may start
// the next operation on the same object, which stores a new one there.
template <typename F, typename... Args>
void Responde(F& fin, Args... args) {
  F f = std::move(fin);
  fin = nullptr;
  f(args...);
}

}  // namespace

int NuevoSocketSaliente() {
  const sockets::Resultado r = sockets::NuevoSocket();
  if (r.valor < 0) {
    errno = r.err;
    return -1;
  }
  const int s = static_cast<int>(r.valor);
  ActivarKeepAlive(s);
  return s;
}

// ---- one connect ----

void IntentoConexion::Empieza(Bucle& bucle, int sock, const sockaddr_in& dir, std::chrono::milliseconds plazo,
                              Fin fin) {
  bucle_ = &bucle;
  sock_ = sock;
  fin_ = std::move(fin);
  vigilado_ = false;
  const sockets::Resultado r = sockets::EmpiezaConexion(sock, dir);
  if (r.valor != 0) {
    Termina(r.err);
    return;
  }
  // Connected at once (possible on loopback) or under way: either way the socket's
  // writability says when it is done, and the answer comes from the loop.  The attempt
  // ends at its first event, so the socket is watched for that alone.
  if (!bucle.Vigila(sock, Bucle::kEscritura, this, Bucle::Disparo::kNivel)) {
    Termina(errno);
    return;
  }
  vigilado_ = true;
  if (plazo.count() > 0) bucle.Arma(this, plazo);
}

void IntentoConexion::Evento(Bucle::Listo listo) {
  // Writable without an error or a hang-up: connected.  Only a failure needs asking why.
  int err = 0;
  // Where a failed connect shows as the peer's close (WSAPoll's hang-up), the
  // socket's pending error tells it from a connect the peer closed at once.
  if (listo & (Bucle::kFallo | Bucle::kColgado | Bucle::kCerrado)) {
    const sockets::Resultado r = sockets::ErrorPendiente(sock_);
    err = r.valor < 0 ? r.err : static_cast<int>(r.valor);
    if (err == 0 && (listo & (Bucle::kFallo | Bucle::kColgado))) err = sockets::kErrRechazada;
  }
  Termina(err);
}

void IntentoConexion::Vence() { Termina(sockets::kErrTiempo); }

void IntentoConexion::Termina(int err) {
  bucle_->Desarma(this);
  if (err != 0 && vigilado_) bucle_->Olvida(sock_);
  vigilado_ = false;
  Responde(fin_, err);
}

// ---- one host text ----

void ConexionServidor::Empieza(Bucle& bucle, Resolutor& resolutor, int sock, const char* host, uint16_t puerto,
                               Fin fin) {
  bucle_ = &bucle;
  sock_ = sock;
  host_ = host;
  puerto_ = puerto;
  fin_ = std::move(fin);
  Alarma(2, "[ConectarServidor]%s:%d(socket:%d)\n", host, puerto, sock);
  char textoPuerto[8];
  TextoPuerto(puerto, textoPuerto);
  Alarma(2, "[ConectarServidor]getaddrinfo [%s:%s]\n", host, textoPuerto);
  sockaddr_in dir{};
  if (inet_pton(AF_INET, host, &dir.sin_addr) == 1) {
    // A dotted address needs no resolver.
    dir.sin_family = AF_INET;
    dir.sin_port = htons(puerto);
    Resuelto(0, {dir});
    return;
  }
  Bucle* b = &bucle;
  resolutor.Pide([this, b, host, puerto] {
    std::vector<sockaddr_in> dirs;
    const int rc = sockets::ResuelveIPv4(host, puerto, &dirs);
    b->Encola([this, rc, dirs = std::move(dirs)]() mutable { Resuelto(rc, std::move(dirs)); });
  });
}

void ConexionServidor::Resuelto(int rc, std::vector<sockaddr_in> dirs) {
  if (rc != 0) {
    char textoPuerto[8];
    TextoPuerto(puerto_, textoPuerto);
    Alarma(1, "getaddrinfo [%s:%s] error: %s\n", host_, textoPuerto, TextoErrorSistema(rc));
    Responde(fin_, false);
    return;
  }
  dirs_ = std::move(dirs);
  proxima_ = 0;
  Siguiente();
}

void ConexionServidor::Siguiente() {
  if (proxima_ >= dirs_.size()) {
    Responde(fin_, false);
    return;
  }
  const sockaddr_in& dir = dirs_[proxima_++];
  intento_.Empieza(*bucle_, sock_, dir, Ajustes().conexionHost, [this, dir](int err) {
    if (err == 0) {
      conectadoA_ = dir;
      Responde(fin_, true);
      return;
    }
    Alarma(1, "[ConectarServidor]Error connect %s socket %d\n", host_, sock_);
    sock_ = RenuevaSocket(sock_);
    Siguiente();
  });
}

// ---- the route's hosts ----

void ConexionHost::Empieza(Bucle& bucle, Resolutor& resolutor, const PConfiguracion& cfg, int indice,
                           const ClaveLog* clave, Anotador& anotador, Fin fin) {
  bucle_ = &bucle;
  anotador_ = &anotador;
  resolutor_ = &resolutor;
  cfg_ = cfg;
  indice_ = indice;
  clave_ = clave;
  fin_ = std::move(fin);
  if (indice < 0 || indice >= MAX_LISTENERS) {
    Responde(fin_, -1);
    return;
  }
  const PuertoEscucha& pe = cfg_->entorno.puertos[indice];
  ruta_ = EligeRuta(pe, *clave);
  if (ruta_ < 0) {
    AnotaF(anotador, clave, "--> [%s:%d] No se encuentra ruta para entidad remota", pe.ipEscucha, pe.puerto);
    Responde(fin_, -1);
    return;
  }
  sock_ = NuevoSocketSaliente();
  if (sock_ < 0) {
    AnotaF(anotador, clave, "--> [%s:%d] error en socket(). WSALE=%d", pe.ipEscucha, pe.puerto, errno);
    Responde(fin_, -1);
    return;
  }
  nOrden_ = OrdenHosts(pe.lRutas[ruta_], g_bHostActivo, orden_, &activo_);
  paso_ = 0;
  Intenta();
}

void ConexionHost::Intenta() {
  if (paso_ >= nOrden_) {
    Alarma(1, "[ConectarHost]ConectarServidor error\n");
    sockets::Cierra(sock_);
    sock_ = -1;
    Responde(fin_, -1);
    return;
  }
  const Ruta& ruta = cfg_->entorno.puertos[indice_].lRutas[ruta_];
  const int h = orden_[paso_];
  servidor_.Empieza(*bucle_, *resolutor_, sock_, ruta.hosts[h], ruta.puertos[h], [this](bool ok) { Resultado(ok); });
}

void ConexionHost::Resultado(bool ok) {
  // The attempts may have renewed the socket.
  sock_ = servidor_.sock();
  const PuertoEscucha& pe = cfg_->entorno.puertos[indice_];
  Ruta& ruta = pe.lRutas[ruta_];
  const int h = orden_[paso_];
  if (!ok) CuentaFalloHost(ruta.hosts[h], ruta.puertos[h]);
  char linea[kLargoLineaIntento];
  if (paso_ == 0 && activo_ >= 0) {
    snprintf(linea, sizeof linea, "Conexion entrante [activo %d] [%s:%d] --> [%s:%d] %s", h, pe.ipEscucha,
             pe.puerto, ruta.hosts[h], ruta.puertos[h], ok ? "OK" : "Error");
  } else {
    if (ok && g_bHostActivo) {
      FijaHostActivo(ruta, h);
      Alarma(2, "Nuevo Host activo %d [listen %d][ruta %d]\n", h, indice_, ruta_);
    }
    snprintf(linea, sizeof linea, "Conexion entrante %d [%s:%d] --> [%s:%d] %s", h, pe.ipEscucha, pe.puerto,
             ruta.hosts[h], ruta.puertos[h], ok ? "OK" : "Error");
  }
  anotador_->Anota(clave_, linea);
  if (!ok) {
    // The next host is called once the line of this one is written; after the last
    // one the lines go out with the call's.
    if (++paso_ < nOrden_) {
      anotador_->TrasLineas([this] { Intenta(); });
    } else {
      Intenta();
    }
    return;
  }
  const int sock = sock_;
  sock_ = -1;
  conectadoA_ = servidor_.conectadoA();
  Responde(fin_, sock);
}

// ---- outward ----

void ConexionFuera::Empieza(Bucle& bucle, const char* ip, uint16_t puerto, const ClaveLog* clave, Anotador& anotador,
                            Fin fin) {
  char textoPuerto[8];
  TextoPuerto(puerto, textoPuerto);
  Alarma(2, "[ConectarFuera]getaddrinfo [%s:%s]\n", ip, textoPuerto);
  // `ip` is the dotted text of the destination's address: resolving it asks no
  // name service.
  std::vector<sockaddr_in> dirs;
  const int rc = sockets::ResuelveIPv4(ip, puerto, &dirs);
  if (rc != 0) {
    AnotaF(anotador, clave, "[ConectarFuera]getaddrinfo(%s:%s) error: %s", ip, textoPuerto, TextoErrorSistema(rc));
    Responde(fin, -1);
    return;
  }
  // A dotted text is one address: the first is the one meant.
  dirs.resize(1);
  Empieza(bucle, std::move(dirs), clave, anotador, std::move(fin));
}

void ConexionFuera::Empieza(Bucle& bucle, std::vector<sockaddr_in> dirs, const ClaveLog* clave, Anotador& anotador,
                            Fin fin) {
  bucle_ = &bucle;
  anotador_ = &anotador;
  dirs_ = std::move(dirs);
  proxima_ = 0;
  clave_ = clave;
  fin_ = std::move(fin);
  Siguiente();
}

// Each address with a socket of its own and the system's own time-out.
void ConexionFuera::Siguiente() {
  if (proxima_ >= dirs_.size()) {
    Responde(fin_, -1);
    return;
  }
  const sockaddr_in& dir = dirs_[proxima_++];
  sock_ = NuevoSocketSaliente();
  if (sock_ < 0) {
    anotador_->Anota(clave_, "[ConectarFuera]socket error");
    Responde(fin_, -1);
    return;
  }
  intento_.Empieza(*bucle_, sock_, dir, std::chrono::milliseconds::zero(), [this, dir](int err) {
    if (err != 0) {
      char ip[kLargoIp];
      if (inet_ntop(AF_INET, &dir.sin_addr, ip, sizeof ip) == nullptr) ip[0] = '\0';
      AnotaF(*anotador_, clave_, "[ConectarFuera]connect(%s:%d) error. Conexion al exterior", ip,
             ntohs(dir.sin_port));
      sockets::Cierra(sock_);
      sock_ = -1;
      if (proxima_ < dirs_.size()) {
        anotador_->TrasLineas([this] { Siguiente(); });
      } else {
        Siguiente();
      }
      return;
    }
    const int sock = sock_;
    sock_ = -1;
    Responde(fin_, sock);
  });
}
