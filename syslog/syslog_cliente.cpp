// The syslog client's state and operations.  All of the state is process-wide and
// guarded by one lock; it is kept in plain storage (no destructors) so that a thread
// still logging while the process exits never finds it torn down.
#include "syslog/syslog_cliente.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/alarma/control.h"
#include "common/sockets/sockets.h"
#include "platform/errores.h"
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

std::mutex g_cerrojo;

char* g_syslogIdent = nullptr;  // our copy of the caller's identity
int g_syslogOpciones = 0;
int g_syslogFacilidad = kSyslogUser;
int g_syslogMascara = 255;
bool g_syslogAbierto = false;
bool g_syslogTerminado = false;  // SyslogTermina ran: messages are dropped until SyslogAbre
char* g_syslogRuta = nullptr;
char* g_syslogRutaElegida = nullptr;  // SyslogRuta's choice; survives SyslogCierra
char* g_syslogServidor = nullptr;
int g_syslogSocket = -1;
in_addr_t g_syslogIp = 0;
in_port_t g_syslogPuerto = 0;
in_addr_t g_syslogIpLocal = 0;
in_addr_t g_syslogMascaraRed = kMascaraNula;
FILE* g_syslogFichero = nullptr;
char g_syslogError[kTamFallo] = "";
in_port_t g_puertoServicio = 0;  // from the services database at start-up
bool g_redIniciada = false;
int g_redResultado = 0;
bool g_cierreRegistrado = false;

void Fallo(const char* formato, ...) __attribute__((format(printf, 1, 2)));
void Fallo(const char* formato, ...) {
  va_list ap;
  va_start(ap, formato);
  vsnprintf(g_syslogError, sizeof g_syslogError, formato, ap);
  va_end(ap);
}

void Reemplaza(char*& destino, const char* texto) {
  free(destino);
  destino = texto == nullptr ? nullptr : strdup(texto);
}

// Text of the current errno for a socket failure, in the caller's buffer.
const char* SyslogTextoRed(char* buf, size_t tam) { return SyslogTextoError(errno, buf, tam); }

void CierraSocket() {
  sockets::Cierra(g_syslogSocket);
  g_syslogSocket = -1;
}

void CierraFichero() {
  if (g_syslogFichero != nullptr) fclose(g_syslogFichero);
  g_syslogFichero = nullptr;
}

void RegistraCierre() {
  if (g_cierreRegistrado) return;
  g_cierreRegistrado = true;
  std::atexit([] { SyslogCierra(); });
}

// The program's own file, from the kernel's link to it.
std::string RutaPorDefecto() {
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  return RutaFicheroLocal(n > 0 ? std::string_view(exe, static_cast<size_t>(n)) : std::string_view());
}

// The machine's address, the collector port and the local network mask, found once
// per process; later calls get the first result.
int SyslogArranqueRed() {
  if (g_redIniciada) return g_redResultado;
  g_redIniciada = true;
  g_redResultado = -1;

  char nombre[kTamNombreHost];
  if (gethostname(nombre, sizeof nombre) == 0) {
    nombre[sizeof nombre - 1] = '\0';
    addrinfo pista{};
    pista.ai_family = AF_INET;
    pista.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(nombre, nullptr, &pista, &res);
    if (rc != 0 || res == nullptr) {
      Fallo("No se ha podido obtener la direccion IP local para el host '%s': %s", nombre,
            TextoErrorSistema(rc == EAI_SYSTEM ? errno : rc));
      return g_redResultado;
    }
    g_syslogIpLocal = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(res);
  }

  g_puertoServicio = PuertoSyslog();

  if (!SyslogMascaraRed(g_syslogIpLocal, g_syslogMascaraRed)) {
    Fallo("Failed to get netmask");
    g_syslogMascaraRed = MascaraClase(g_syslogIpLocal);
  }
  g_redResultado = 0;
  return g_redResultado;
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
  puerto = c.puerto != 0 ? c.puerto : g_puertoServicio;
  return true;
}

// Opens the UDP side towards the collector.  The socket is not connected: every
// datagram names the collector.
int SyslogConecta(const char* texto) {
  if (SyslogArranqueRed() != 0) return -1;
  CierraSocket();
  if (!SyslogResuelve(texto, g_syslogIp, g_syslogPuerto)) return -1;

  const bool difusion = EsDifusion(g_syslogIp, g_syslogMascaraRed);
  if (EnRedLocal(g_syslogIp, g_syslogIpLocal, g_syslogMascaraRed) && !difusion && !SyslogArp(g_syslogIp)) {
    Fallo("Host not reachable by ARP-request");
    return -1;
  }
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    char buf[kMaxTextoError + 1];
    Fallo("socket() failed; %s\n", SyslogTextoRed(buf, sizeof buf));
    return -1;
  }
  if (difusion) {
    int si = 1;
    setsockopt(s, SOL_SOCKET, SO_BROADCAST, &si, sizeof si);
  }
  g_syslogSocket = s;
  return 0;
}

void CierraBloqueado() {
  CierraFichero();
  CierraSocket();
  Reemplaza(g_syslogRuta, nullptr);
  Reemplaza(g_syslogServidor, nullptr);
  g_syslogAbierto = false;
  g_syslogError[0] = '\0';
}

int MascaraBloqueado(int mascara) {
  int anterior = g_syslogMascara;
  if (mascara != 0) g_syslogMascara = mascara;
  return anterior;
}

int AbreBloqueado(const char* ident, int opciones, int facilidad) {
  g_syslogTerminado = false;
  if (ident != nullptr) Reemplaza(g_syslogIdent, ident);
  g_syslogOpciones = opciones;
  if (facilidad != 0 && (facilidad & ~kSyslogMascaraFacilidad) == 0) g_syslogFacilidad = facilidad;
  if (g_syslogRuta == nullptr) {
    Reemplaza(g_syslogRuta, g_syslogRutaElegida != nullptr ? g_syslogRutaElegida : RutaPorDefecto().c_str());
  }
  if (g_syslogMascara != 0) MascaraBloqueado(g_syslogMascara);
  if ((opciones & kSyslogNdelay) == 0) return 0;

  g_syslogAbierto = true;
  // Opening again replaces what an earlier opening left.
  CierraFichero();
  bool falloFichero = false;
  g_syslogFichero = fopen(g_syslogRuta, "ae");
  if (g_syslogFichero != nullptr && fputs("\n", g_syslogFichero) != EOF && fflush(g_syslogFichero) == 0) {
    RegistraCierre();
  } else {
    char buf[kMaxTextoError + 1];
    Fallo("No se pudo abrir `%s': %s", g_syslogRuta, SyslogTextoError(errno, buf, sizeof buf));
    errno = 0;
    CierraFichero();
    falloFichero = true;
  }

  if (g_syslogServidor == nullptr) Reemplaza(g_syslogServidor, kServidorPorDefecto);
  if (SinUdp(g_syslogServidor)) {
    CierraSocket();
    return falloFichero ? -1 : 0;
  }
  int r = SyslogConecta(g_syslogServidor);
  if (r == 0 && falloFichero) RegistraCierre();
  return r;
}

// Appends printf output to the line, keeping the last byte for its line feed.
void Agrega(char* linea, size_t& n, const char* formato, ...) __attribute__((format(printf, 3, 4)));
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
  destino.sin_addr.s_addr = g_syslogIp;
  destino.sin_port = g_syslogPuerto;
  if (sendto(g_syslogSocket, datagrama, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&destino),
             sizeof destino) >= 0 ||
      errno == EMSGSIZE) {
    return 0;
  }
  char texto[kMaxTextoError + 1];
  SyslogTextoRed(texto, sizeof texto);
  CierraSocket();
  // The error text is cut, never the line feed that ends the message.
  char mensaje[kTamFallo];
  constexpr int kSitioTexto = static_cast<int>(kTamFallo - sizeof "UDP-write failed; \n");
  snprintf(mensaje, sizeof mensaje, "UDP-write failed; %.*s\n", kSitioTexto, texto);
  EnviaBloqueadoF(kSyslogErr, "%s", mensaje);
  snprintf(g_syslogError, sizeof g_syslogError, "%s", mensaje);
  return -1;
}

int EnviaBloqueado(int prioridad, const char* formato, va_list ap, int errGuardado) {
  g_syslogError[0] = '\0';
  if (g_syslogTerminado) return 0;
  if ((prioridad & kSyslogMascaraSeveridad) > (g_syslogMascara & kSyslogMascaraSeveridad)) return 0;
  if ((prioridad & kSyslogMascaraFacilidad) == 0) prioridad |= g_syslogFacilidad;

  char linea[kTamLinea];
  size_t n = 0;
  Agrega(linea, n, "<%3d>", prioridad);
  const size_t nPrioridad = n;
  char fecha[32];
  FechaHora(fecha, sizeof fecha);
  Agrega(linea, n, "%s ", fecha);
  const size_t nCuerpo = n;
  if (g_syslogIdent != nullptr) Agrega(linea, n, "%s", g_syslogIdent);
  if ((g_syslogOpciones & kSyslogPid) != 0) Agrega(linea, n, "[%d]", static_cast<int>(getpid()));
  if (g_syslogIdent != nullptr) Agrega(linea, n, ": ");
  errno = errGuardado;
  int m = SyslogFormatea(linea + n, kTamLinea - 1 - n, formato, ap);
  if (m > 0) n += static_cast<size_t>(m);
  n = CierraLinea(linea, nCuerpo, n);
  linea[n] = '\0';

  int resultado = 0;
  if (!g_syslogAbierto) resultado = AbreBloqueado(nullptr, g_syslogOpciones | kSyslogNdelay, g_syslogFacilidad);

  if (g_syslogFichero != nullptr) {
    if ((fwrite(linea, 1, n, g_syslogFichero) != n || fflush(g_syslogFichero) != 0) && resultado == 0) resultado = -1;
  }
  if (g_syslogSocket >= 0 && EnviaDatagrama(linea, n, nPrioridad, nCuerpo) != 0) resultado = -1;
  if ((g_syslogOpciones & kSyslogPerror) != 0 || ((g_syslogOpciones & kSyslogCons) != 0 && resultado == -1)) {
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
  std::lock_guard<std::mutex> cerrojo(g_cerrojo);
  Reemplaza(g_syslogServidor, nullptr);
  if (servidor == nullptr) return nullptr;
  Reemplaza(g_syslogServidor, servidor);
  if (SinUdp(g_syslogServidor)) return g_syslogServidor;
  in_addr_t ip = 0;
  in_port_t puerto = 0;
  if (SyslogArranqueRed() == 0 && SyslogResuelve(g_syslogServidor, ip, puerto)) return g_syslogServidor;
  return nullptr;
}

int SyslogAbre(const char* ident, int opciones, int facilidad) {
  std::lock_guard<std::mutex> cerrojo(g_cerrojo);
  return AbreBloqueado(ident, opciones, facilidad);
}

int SyslogEnviaV(int prioridad, const char* formato, va_list ap) {
  const int err = errno;
  std::lock_guard<std::mutex> cerrojo(g_cerrojo);
  return EnviaBloqueado(prioridad, formato, ap, err);
}

int SyslogEnvia(int prioridad, const char* formato, ...) {
  const int err = errno;
  va_list ap;
  va_start(ap, formato);
  int r;
  {
    std::lock_guard<std::mutex> cerrojo(g_cerrojo);
    r = EnviaBloqueado(prioridad, formato, ap, err);
  }
  va_end(ap);
  return r;
}

int SyslogCierra() {
  std::lock_guard<std::mutex> cerrojo(g_cerrojo);
  CierraBloqueado();
  return 0;
}

int SyslogTermina() {
  std::lock_guard<std::mutex> cerrojo(g_cerrojo);
  CierraBloqueado();
  g_syslogTerminado = true;
  return 0;
}

int SyslogMascara(int mascara) {
  std::lock_guard<std::mutex> cerrojo(g_cerrojo);
  return MascaraBloqueado(mascara);
}

void SyslogRuta(const char* ruta) {
  std::lock_guard<std::mutex> cerrojo(g_cerrojo);
  Reemplaza(g_syslogRutaElegida, ruta);
}

std::string SyslogUltimoFallo() {
  std::lock_guard<std::mutex> cerrojo(g_cerrojo);
  return g_syslogError;
}
