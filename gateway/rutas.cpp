#include "gateway/rutas.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "common/alarma/alarma.h"
#include "common/sockets/red.h"
#include "common/sockets/resolucion.h"
#include "common/sockets/sockets.h"
#include "events/registraevento.h"
#include "gateway/datosusuario.h"
#include "gateway/ebcdic.h"
#include "platform/errores.h"

namespace {

constexpr const char* kSinLimite = "000000000";
constexpr const char* kTodasLasIps = "0.0.0.0";
// The short reverse name of a host is compared with configured host texts (63
// characters), so a longer one could never match anyway.
constexpr std::size_t kLargoNombreCorto = 64;
constexpr std::size_t kLargoNombreDns = 1025;
// Where a host's request names its destination (the record's layout is drawn in
// gateway/datosusuario.h).
constexpr std::size_t kOffPuertoDestino = offsetof(DatosEncapsulados, puerto);
constexpr std::size_t kOffIpDestino = offsetof(DatosEncapsulados, ip);
constexpr std::size_t kOffLongNombre = offsetof(DatosEncapsulados, longNombre);
constexpr std::size_t kOffNombre = offsetof(DatosEncapsulados, nombre);

// A route's active host is read and moved by every call of its listener at once; the
// last store wins, and no reader may see a torn value.  The route lives in a published
// configuration whose only changing field this is.
std::atomic_ref<uint16_t> HostActivo(const Ruta& ruta) {
  return std::atomic_ref<uint16_t>(const_cast<uint16_t&>(ruta.hostActivo));
}

void TextoPuerto(uint16_t puerto, char (&texto)[8]) { snprintf(texto, sizeof texto, "%u", puerto); }

// The filters of route `r` read with a bounded count: a route without its array has none.
int FiltrosDe(const Ruta& r) { return r.lFiltros != nullptr ? r.nFiltros : 0; }

// True when `texto` equals a host text of any route of any listener.
bool EsHostConfigurado(const EntornoProxy& entorno, const char* texto) {
  for (const PuertoEscucha& pe : entorno.puertos) {
    if (pe.lRutas == nullptr) continue;
    for (int r = 0; r < pe.nRutas; ++r) {
      const Ruta& ruta = pe.lRutas[r];
      for (int h = 0; h < ruta.nHosts && h < MAX_IPS_BACKUP; ++h) {
        if (strncmp(ruta.hosts[h], texto, sizeof ruta.hosts[h]) == 0) return true;
      }
    }
  }
  return false;
}

// Reverse name of a dotted address into `nombre` (empty when none); `flags` as getnameinfo.
void NombreInverso(const char* ip, int flags, char* nombre, std::size_t largo) {
  nombre[0] = '\0';
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (inet_pton(AF_INET, ip, &sa.sin_addr) != 1) return;
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, nombre, static_cast<socklen_t>(largo), nullptr,
                  0, flags) != 0) {
    nombre[0] = '\0';
  }
}

// A reverse name is anyone's to claim; it counts only when it leads back to the
// address.  The short name is tried first, then the full one it was cut from.
bool NombreConfirmado(const char* ip, const char* corto) {
  if (NombreResuelveA(corto, ip)) return true;
  char completo[kLargoNombreDns];
  NombreInverso(ip, NI_NAMEREQD, completo, sizeof completo);
  return completo[0] != '\0' && NombreResuelveA(completo, ip);
}

}  // namespace

bool FiltroAdmite(const FiltroRuta& filtro, const char* texto) {
  constexpr std::size_t n = sizeof filtro.min;
  bool sinMin = strncmp(filtro.min, kSinLimite, n) == 0;
  bool sinMax = strncmp(filtro.max, kSinLimite, n) == 0;
  return (sinMin || strncmp(texto, filtro.min, n) >= 0) && (sinMax || strncmp(texto, filtro.max, n) <= 0);
}

int EligeRuta(const PuertoEscucha& escucha, const ClaveLog& clave) {
  if (escucha.lRutas == nullptr) return -1;
  for (int r = 0; r < escucha.nRutas; ++r) {
    const Ruta& ruta = escucha.lRutas[r];
    const char* texto = ruta.tipo == 'L' ? clave.destino : clave.origen;
    int nFiltros = FiltrosDe(ruta);
    Alarma(2, "[%s][Ruta %d][NFiltros %d]\n", texto, r, nFiltros);
    if (nFiltros == 0) return r;
    for (int f = 0; f < nFiltros; ++f) {
      const FiltroRuta& filtro = ruta.lFiltros[f];
      bool ok = FiltroAdmite(filtro, texto);
      Alarma(2, "[%s][Ruta %d][Filtro %d][Min=%s..Max=%s] -> %s\n", texto, r, f, filtro.min, filtro.max,
             ok ? "OK" : "KO");
      if (ok) return r;
    }
  }
  return -1;
}

int OrdenHosts(const Ruta& ruta, bool modoActivo, int* orden, int* activo) {
  const int nHosts = ruta.nHosts < MAX_IPS_BACKUP ? ruta.nHosts : MAX_IPS_BACKUP;
  int n = 0;
  *activo = -1;
  if (modoActivo && nHosts > 0) {
    *activo = HostActivoDe(ruta);
    if (*activo >= nHosts) *activo = 0;
    orden[n++] = *activo;
  }
  for (int h = 0; h < nHosts; ++h) {
    if (h != *activo) orden[n++] = h;
  }
  return n;
}

void FijaHostActivo(Ruta& ruta, int h) { HostActivo(ruta).store(static_cast<uint16_t>(h), std::memory_order_relaxed); }

int HostActivoDe(const Ruta& ruta) { return HostActivo(ruta).load(std::memory_order_relaxed); }

bool IpPermitidaPor(const char* entrada, const char* ip) {
  if (strcmp(entrada, kTodasLasIps) == 0) return true;
  std::size_t n = strlen(entrada);
  if (n == 0 || strncmp(ip, entrada, n) != 0) return false;
  // The entry must end on an octet boundary of the address: "10.1.2.1" is not a
  // prefix of 10.1.2.10 in the sense of addresses.
  return entrada[n - 1] == '.' || ip[n] == '\0' || ip[n] == '.';
}

bool NombreResuelveA(const char* nombre, const char* ip) {
  in_addr esperada{};
  if (nombre == nullptr || nombre[0] == '\0' || inet_pton(AF_INET, ip, &esperada) != 1) return false;
  std::vector<sockaddr_in> dirs;
  if (sockets::ResuelveIPv4(nombre, 0, &dirs) != 0) return false;
  for (const sockaddr_in& d : dirs) {
    if (d.sin_addr.s_addr == esperada.s_addr) return true;
  }
  return false;
}

int AdmisionHostDirecta(const Configuracion& cfg, const char* ip) {
  for (int i = 0; i < cfg.nIpsPermitidas; ++i) {
    if (IpPermitidaPor(cfg.ipsPermitidas[i], ip)) return 1;
  }
  Alarma(2, "ValidaDireccionIPHost(%s)\n", ip);
  return EsHostConfigurado(cfg.entorno, ip) ? 1 : 0;
}

void NombreCortoDe(const char* ip, char* nombre) { NombreInverso(ip, NI_NOFQDN, nombre, kLargoNombreCorto); }

int AdmisionHostConNombre(const Configuracion& cfg, const char* ip, const char* nombre, const ClaveLog* clave) {
  Alarma(2, "ValidaDireccionIPHost(%s)\n", nombre);
  if (nombre[0] == '\0' || !EsHostConfigurado(cfg.entorno, nombre)) {
    RegistraEventoF(clave, "Host no permitido: IP(%s) Nombre(%s)", ip, nombre);
    return 0;
  }
  if (NombreConfirmado(ip, nombre)) return 1;
  // A configured name that does not lead back to the address: told apart from an
  // unknown one, since the cure (the name service) is another.
  RegistraEventoF(clave, "Host no permitido: IP(%s) Nombre(%s) nombre no confirmado", ip, nombre);
  return 0;
}

int AdmisionHostPorNombre(const Configuracion& cfg, const char* ip, const ClaveLog* clave) {
  // Made whatever CHECK_DNS says: it governs the name sent to hosts, not admission.
  char nombre[kLargoNombreCorto];
  NombreCortoDe(ip, nombre);
  return AdmisionHostConNombre(cfg, ip, nombre, clave);
}

int ValidaDireccionIPHost(const Configuracion& cfg, const char* ip, const ClaveLog* clave) {
  if (AdmisionHostDirecta(cfg, ip) == 1) return 1;
  return AdmisionHostPorNombre(cfg, ip, clave);
}

bool DestinoPorNombre(const uint8_t* registro) { return registro[kOffIpDestino] == 0; }

int DameIPPuertoDestino(uint8_t* registro, char* ip, uint16_t* puerto, std::vector<sockaddr_in>* todas) {
  ip[0] = '\0';
  if (todas != nullptr) todas->clear();
  *puerto = LeeBE16(registro + kOffPuertoDestino);
  const uint8_t* a = registro + kOffIpDestino;
  if (a[0] != 0) {
    snprintf(ip, kLargoIp, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return 1;
  }
  std::size_t largo = registro[kOffLongNombre];
  // The name field holds 63 bytes; a longer count would take the name past the
  // record's end.
  if (largo > kMaxNombreEncapsulado) {
    RegistraEventoF(nullptr, "[DameIPPuertoDestino]Longitud de nombre incorrecta(%u)", static_cast<unsigned>(largo));
    return 0;
  }
  EbcdicAAscii(registro + kOffNombre, largo);
  char nombre[kMaxNombreEncapsulado + 1];
  std::memcpy(nombre, registro + kOffNombre, largo);
  nombre[largo] = '\0';
  char textoPuerto[8];
  TextoPuerto(*puerto, textoPuerto);
  Alarma(2, "[DameIPPuertoDestino]getaddrinfo [%s:%s]\n", nombre, textoPuerto);
  std::vector<sockaddr_in> dirs;
  const int rc = sockets::ResuelveIPv4(nombre, *puerto, &dirs);
  if (rc != 0) {
    RegistraEventoF(nullptr, "[DameIPPuertoDestino]getaddrinfo(%s) error: %s", nombre, TextoErrorSistema(rc));
    return 0;
  }
  if (inet_ntop(AF_INET, &dirs.front().sin_addr, ip, kLargoIp) == nullptr) {
    ip[0] = '\0';
    return 0;
  }
  if (todas != nullptr) *todas = std::move(dirs);
  return 1;
}

void ActivarKeepAlive(int sock) {
  if (sockets::PonOpcion(sock, SOL_SOCKET, SO_KEEPALIVE, 1) != 0) {
    RegistraEvento(nullptr, "setsockopt(KEEPALIVE)");
  }
}
