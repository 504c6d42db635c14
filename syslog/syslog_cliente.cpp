// The syslog client's state and operations.  All of the state is one process-wide
// record guarded by its lock (EstadoSyslog).
#include "syslog/syslog_cliente.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <mutex>
#include <type_traits>
#include <unistd.h>

#include "common/alarma/control.h"
#include "common/hilos/cerrojo.h"
#include "common/sockets/resolucion.h"
#include "common/sockets/sockets.h"
#include "common/texto/formato.h"
#include "platform/archivos.h"
#include "platform/errores.h"
#include "platform/procesos.h"
#include "syslog/syslog_interno.h"

namespace {

using namespace syslog_interno;

// A whole message line: priority, date, identity, process number and text.
constexpr size_t kTamLinea = 2048;
// Room of the last-failure text and of the "UDP-write failed" message.
constexpr size_t kTamFallo = 256;
constexpr size_t kTamNombreHost = 1024;
constexpr const char* kServidorPorDefecto = "127.0.0.1";
constexpr in_addr_t kMascaraNula = 0xFFFFFFFFu;

// The client's whole state, one per process.  This module owns it; every operation
// takes `cerrojo` first and holds it to the end, so the functions below that use the
// state run with it held.  The record has no destructor to run at exit (checked
// below), so a thread still logging while the process exits never finds it torn down.
struct EstadoSyslog {
  mvl::CerrojoEstatico cerrojo;

  // What the caller chose; SyslogCierra keeps it.
  char* ident = nullptr;  // our copy of the caller's identity
  int opciones = 0;
  int facilidad = kSyslogUser;
  int mascara = 255;
  char* rutaElegida = nullptr;  // SyslogRuta's choice
  bool terminado = false;       // SyslogTermina ran: messages are dropped until SyslogAbre

  // What SyslogCierra forgets: what an opening made, and the collector text.
  bool abierto = false;
  char* ruta = nullptr;
  char* servidor = nullptr;  // SyslogServidor's copy
  FILE* fichero = nullptr;
  int socket = -1;
  in_addr_t ip = 0;  // the collector
  in_port_t puerto = 0;
  char error[kTamFallo] = "";  // the last failure, cleared at every message

  // The machine's side of the network, found once per process.
  bool redIniciada = false;
  int redResultado = 0;
  in_addr_t ipLocal = 0;
  in_addr_t mascaraRed = kMascaraNula;
  in_port_t puertoServicio = 0;  // from the services database

  bool cierreRegistrado = false;  // the exit handler that closes the client
};
static_assert(std::is_trivially_destructible_v<EstadoSyslog>, "nothing of the client is torn down at exit");

constinit EstadoSyslog g_syslog;

void Fallo(const char* formato, ...) MVL_FORMATO_PRINTF(1, 2);
void Fallo(const char* formato, ...) {
  va_list ap;
  va_start(ap, formato);
  vsnprintf(g_syslog.error, sizeof g_syslog.error, formato, ap);
  va_end(ap);
}

void Reemplaza(char*& destino, const char* texto) {
  free(destino);
  destino = texto == nullptr ? nullptr : strdup(texto);
}

// Text of a socket error code, in the caller's buffer.
const char* SyslogTextoRed(int codigo, char* buf, size_t tam) { return SyslogTextoSistema(codigo, buf, tam); }

void CierraSocket() {
  sockets::Cierra(g_syslog.socket);
  g_syslog.socket = -1;
}

void CierraFichero() {
  if (g_syslog.fichero != nullptr) fclose(g_syslog.fichero);
  g_syslog.fichero = nullptr;
}

void RegistraCierre() {
  if (g_syslog.cierreRegistrado) return;
  g_syslog.cierreRegistrado = true;
  std::atexit([] { SyslogCierra(); });
}

// The program's own file with ".log" for its extension.  An installed program's
// folder (/usr/sbin) takes no file: the copy then goes to the working directory,
// where the program keeps its other files (the service's is the one its level log
// shares with it).
std::string RutaPorDefecto() {
  const std::string ruta = RutaFicheroLocal(procesos::NombrePropio());
  const size_t barra = ruta.find_last_of(procesos::kSeparadoresRuta);
  if (barra == std::string::npos || plataforma::AdmiteFicherosDelPrograma(ruta.substr(0, barra + 1))) return ruta;
  return ruta.substr(barra + 1);
}

// The machine's address, the collector port and the local network mask, found once
// per process; later calls get the first result.
int SyslogArranqueRed() {
  if (g_syslog.redIniciada) return g_syslog.redResultado;
  g_syslog.redIniciada = true;
  g_syslog.redResultado = -1;

  if (const int err = ArrancaSockets(); err != 0) {
    char buf[kMaxTextoError + 1];
    Fallo("Fallo en la inicializacion de Winsock; %s", SyslogTextoRed(err, buf, sizeof buf));
    return g_syslog.redResultado;
  }
  char nombre[kTamNombreHost];
  if (gethostname(nombre, sizeof nombre) == 0) {
    nombre[sizeof nombre - 1] = '\0';
    std::vector<sockaddr_in> dirs;
    const int rc = sockets::ResuelveIPv4(nombre, 0, &dirs);
    if (rc != 0) {
      Fallo("No se ha podido obtener la direccion IP local para el host '%s': %s", nombre,
            TextoErrorSistema(CodigoResolucion(rc)));
      return g_syslog.redResultado;
    }
    g_syslog.ipLocal = dirs.front().sin_addr.s_addr;
  }

  g_syslog.puertoServicio = PuertoSyslog();

  if (!SyslogMascaraRed(g_syslog.ipLocal, g_syslog.mascaraRed)) {
    Fallo("Failed to get netmask");
    g_syslog.mascaraRed = MascaraClase(g_syslog.ipLocal);
  }
  g_syslog.redResultado = 0;
  return g_syslog.redResultado;
}

// The collector's address and port from its text; the failure text says why not.
bool SyslogResuelve(const char* texto, in_addr_t& ip, in_port_t& puerto) {
  std::string_view t = texto == nullptr ? std::string_view() : SinBlancos(texto);
  if (t.empty()) {
    Fallo("Unknown host");
    return false;
  }
  Colector c;
  if (!SeparaColector(t, c) || !ResuelveIPv4(c.host, ip)) {
    Fallo("Unknown host `%.*s'", static_cast<int>(t.size()), t.data());
    return false;
  }
  puerto = c.puerto != 0 ? c.puerto : g_syslog.puertoServicio;
  return true;
}

// Opens the UDP side towards the collector.  The socket is not connected: every
// datagram names the collector.
int SyslogConecta(const char* texto) {
  if (SyslogArranqueRed() != 0) return -1;
  CierraSocket();
  if (!SyslogResuelve(texto, g_syslog.ip, g_syslog.puerto)) return -1;

  const bool difusion = EsDifusion(g_syslog.ip, g_syslog.mascaraRed);
  if (EnRedLocal(g_syslog.ip, g_syslog.ipLocal, g_syslog.mascaraRed) && !difusion && !SyslogArp(g_syslog.ip)) {
    Fallo("Host not reachable by ARP-request");
    return -1;
  }
  int err = 0;
  const int s = sockets::Crea(AF_INET, SOCK_DGRAM, 0, &err);
  if (s < 0) {
    char buf[kMaxTextoError + 1];
    Fallo("socket() failed; %s\n", SyslogTextoRed(err, buf, sizeof buf));
    return -1;
  }
  if (difusion) sockets::PonOpcion(s, SOL_SOCKET, SO_BROADCAST, 1);
  g_syslog.socket = s;
  return 0;
}

void CierraBloqueado() {
  CierraFichero();
  CierraSocket();
  Reemplaza(g_syslog.ruta, nullptr);
  Reemplaza(g_syslog.servidor, nullptr);
  g_syslog.abierto = false;
  g_syslog.error[0] = '\0';
}

int MascaraBloqueado(int mascara) {
  int anterior = g_syslog.mascara;
  if (mascara != 0) g_syslog.mascara = mascara;
  return anterior;
}

int AbreBloqueado(const char* ident, int opciones, int facilidad) {
  g_syslog.terminado = false;
  if (ident != nullptr) Reemplaza(g_syslog.ident, ident);
  g_syslog.opciones = opciones;
  if (facilidad != 0 && (facilidad & ~kSyslogMascaraFacilidad) == 0) g_syslog.facilidad = facilidad;
  if (g_syslog.ruta == nullptr) {
    Reemplaza(g_syslog.ruta, g_syslog.rutaElegida != nullptr ? g_syslog.rutaElegida : RutaPorDefecto().c_str());
  }
  if (g_syslog.mascara != 0) MascaraBloqueado(g_syslog.mascara);
  if ((opciones & kSyslogNdelay) == 0) return 0;

  g_syslog.abierto = true;
  // Opening again replaces what an earlier opening left.
  CierraFichero();
  bool falloFichero = false;
  g_syslog.fichero = AbreFicheroLocal(g_syslog.ruta);
  if (g_syslog.fichero != nullptr && fputs("\n", g_syslog.fichero) != EOF && fflush(g_syslog.fichero) == 0) {
    RegistraCierre();
  } else {
    char buf[kMaxTextoError + 1];
    Fallo("No se pudo abrir `%s': %s", g_syslog.ruta, SyslogTextoError(errno, buf, sizeof buf));
    errno = 0;
    CierraFichero();
    falloFichero = true;
  }

  if (g_syslog.servidor == nullptr) Reemplaza(g_syslog.servidor, kServidorPorDefecto);
  if (SinUdp(g_syslog.servidor)) {
    CierraSocket();
    return falloFichero ? -1 : 0;
  }
  int r = SyslogConecta(g_syslog.servidor);
  if (r == 0 && falloFichero) RegistraCierre();
  return r;
}

// Appends printf output to the line, keeping the last byte for its line feed.
void Agrega(char* linea, size_t& n, const char* formato, ...) MVL_FORMATO_PRINTF(3, 4);
void Agrega(char* linea, size_t& n, const char* formato, ...) {
  size_t sitio = kTamLinea - 1 - n;
  if (sitio <= 1) return;
  va_list ap;
  va_start(ap, formato);
  int r = vsnprintf(linea + n, sitio, formato, ap);
  va_end(ap);
  if (r > 0) n += static_cast<size_t>(r) < sitio ? static_cast<size_t>(r) : sitio - 1;
}

int EnviaBloqueado(int prioridad, const char* formato, va_list ap, int errGuardado);

int EnviaBloqueadoF(int prioridad, const char* formato, ...) {
  int err = errno;
  va_list ap;
  va_start(ap, formato);
  int r = EnviaBloqueado(prioridad, formato, ap, err);
  va_end(ap);
  return r;
}

// Sends the line's datagram: the priority and what follows the date.  0, or -1 after
// closing the socket and filing the failure.
int EnviaDatagrama(const char* linea, size_t n, size_t nPrioridad, size_t nCuerpo) {
  char datagrama[kTamLinea];
  memcpy(datagrama, linea, nPrioridad);
  memcpy(datagrama + nPrioridad, linea + nCuerpo, n - nCuerpo);
  size_t len = nPrioridad + (n - nCuerpo);
  sockaddr_in destino{};
  destino.sin_family = AF_INET;
  destino.sin_addr.s_addr = g_syslog.ip;
  destino.sin_port = g_syslog.puerto;
  const sockets::Resultado r =
      sockets::EnviaA(g_syslog.socket, datagrama, len, reinterpret_cast<const sockaddr*>(&destino), sizeof destino);
  if (r.valor >= 0 || r.err == sockets::kErrMensajeLargo) return 0;
  char texto[kMaxTextoError + 1];
  SyslogTextoRed(r.err, texto, sizeof texto);
  CierraSocket();
  // The error text is cut, never the line feed that ends the message.
  char mensaje[kTamFallo];
  constexpr int kSitioTexto = static_cast<int>(kTamFallo - sizeof "UDP-write failed; \n");
  snprintf(mensaje, sizeof mensaje, "UDP-write failed; %.*s\n", kSitioTexto, texto);
  EnviaBloqueadoF(kSyslogErr, "%s", mensaje);
  snprintf(g_syslog.error, sizeof g_syslog.error, "%s", mensaje);
  return -1;
}

int EnviaBloqueado(int prioridad, const char* formato, va_list ap, int errGuardado) {
  g_syslog.error[0] = '\0';
  if (g_syslog.terminado) return 0;
  if ((prioridad & kSyslogMascaraSeveridad) > (g_syslog.mascara & kSyslogMascaraSeveridad)) return 0;
  if ((prioridad & kSyslogMascaraFacilidad) == 0) prioridad |= g_syslog.facilidad;

  char linea[kTamLinea];
  size_t n = 0;
  Agrega(linea, n, "<%3d>", prioridad);
  const size_t nPrioridad = n;
  char fecha[32];
  FechaHora(fecha, sizeof fecha);
  Agrega(linea, n, "%s ", fecha);
  const size_t nCuerpo = n;
  if (g_syslog.ident != nullptr) Agrega(linea, n, "%s", g_syslog.ident);
  if ((g_syslog.opciones & kSyslogPid) != 0) Agrega(linea, n, "[%d]", static_cast<int>(getpid()));
  if (g_syslog.ident != nullptr) Agrega(linea, n, ": ");
  errno = errGuardado;
  int m = SyslogFormatea(linea + n, kTamLinea - 1 - n, formato, ap);
  if (m > 0) n += static_cast<size_t>(m);
  n = CierraLinea(linea, nCuerpo, n);
  linea[n] = '\0';

  int resultado = 0;
  if (!g_syslog.abierto) resultado = AbreBloqueado(nullptr, g_syslog.opciones | kSyslogNdelay, g_syslog.facilidad);

  if (g_syslog.fichero != nullptr) {
    if ((fwrite(linea, 1, n, g_syslog.fichero) != n || fflush(g_syslog.fichero) != 0) && resultado == 0) resultado = -1;
  }
  if (g_syslog.socket >= 0 && EnviaDatagrama(linea, n, nPrioridad, nCuerpo) != 0) resultado = -1;
  if ((g_syslog.opciones & kSyslogPerror) != 0 || ((g_syslog.opciones & kSyslogCons) != 0 && resultado == -1)) {
    fwrite(linea + nPrioridad, 1, n - nPrioridad, stdout);
    fflush(stdout);
  }
  return resultado;
}

}  // namespace

size_t syslog_interno::CierraLinea(char* linea, size_t desde, size_t n) {
  const bool conSalto = n > desde && linea[n - 1] == '\n';
  const size_t fin = conSalto ? n - 1 : n;
  QuitaControles(linea + desde, fin - desde);
  linea[fin] = '\n';
  return fin + 1;
}

const char* SyslogServidor(const char* servidor) {
  std::lock_guard<mvl::CerrojoEstatico> cerrojo(g_syslog.cerrojo);
  Reemplaza(g_syslog.servidor, nullptr);
  if (servidor == nullptr) return nullptr;
  Reemplaza(g_syslog.servidor, servidor);
  if (SinUdp(g_syslog.servidor)) return g_syslog.servidor;
  in_addr_t ip = 0;
  in_port_t puerto = 0;
  if (SyslogArranqueRed() == 0 && SyslogResuelve(g_syslog.servidor, ip, puerto)) return g_syslog.servidor;
  return nullptr;
}

int SyslogAbre(const char* ident, int opciones, int facilidad) {
  std::lock_guard<mvl::CerrojoEstatico> cerrojo(g_syslog.cerrojo);
  return AbreBloqueado(ident, opciones, facilidad);
}

int SyslogEnviaV(int prioridad, const char* formato, va_list ap) {
  const int err = errno;
  std::lock_guard<mvl::CerrojoEstatico> cerrojo(g_syslog.cerrojo);
  return EnviaBloqueado(prioridad, formato, ap, err);
}

int SyslogEnvia(int prioridad, const char* formato, ...) {
  const int err = errno;
  va_list ap;
  va_start(ap, formato);
  int r;
  {
    std::lock_guard<mvl::CerrojoEstatico> cerrojo(g_syslog.cerrojo);
    r = EnviaBloqueado(prioridad, formato, ap, err);
  }
  va_end(ap);
  return r;
}

int SyslogCierra() {
  std::lock_guard<mvl::CerrojoEstatico> cerrojo(g_syslog.cerrojo);
  CierraBloqueado();
  return 0;
}

int SyslogTermina() {
  std::lock_guard<mvl::CerrojoEstatico> cerrojo(g_syslog.cerrojo);
  CierraBloqueado();
  g_syslog.terminado = true;
  return 0;
}

int SyslogReabre() {
  std::lock_guard<mvl::CerrojoEstatico> cerrojo(g_syslog.cerrojo);
  if (g_syslog.fichero == nullptr || g_syslog.ruta == nullptr) return 0;
  FILE* nuevo = AbreFicheroLocal(g_syslog.ruta);
  if (nuevo == nullptr) return -1;
  fclose(g_syslog.fichero);
  g_syslog.fichero = nuevo;
  return 0;
}

int SyslogMascara(int mascara) {
  std::lock_guard<mvl::CerrojoEstatico> cerrojo(g_syslog.cerrojo);
  return MascaraBloqueado(mascara);
}

void SyslogRuta(const char* ruta) {
  std::lock_guard<mvl::CerrojoEstatico> cerrojo(g_syslog.cerrojo);
  Reemplaza(g_syslog.rutaElegida, ruta);
}

std::string SyslogUltimoFallo() {
  std::lock_guard<mvl::CerrojoEstatico> cerrojo(g_syslog.cerrojo);
  return g_syslog.error;
}
