#include "gateway/inicio.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/alarma/alarma.h"
#include "common/sockets/sockets.h"
#include "common/strutils/strutils.h"
#include "common/texto/entero.h"
#include "common/texto/formato.h"
#include "events/registraevento.h"
#include "gateway/ajustes.h"
#include "gateway/comprobacion.h"
#include "gateway/estado.h"
#include "gateway/leerconfproxy/informe.h"
#include "journal/notum.h"
#include "syslog/syslog_cliente.h"

namespace {

constexpr const char* kIdentSyslog = "MorvalePX";

// A no-trace line shorter than this cannot be an IPv4 text ("1.2.3.4").
constexpr int kMinLargoIpSinTraza = 7;
// Characters of a no-trace line: one more than an IP text may have, so that an
// overlong line is seen as such.
constexpr int kMaxLineaSinTraza = kLargoIp;

// The thread that ran IniciaProxy, which is the one that runs ProxyTh: when the end
// routine runs there, the accept loop has left for good.
std::atomic<std::thread::id> g_hiloProxy{};

// The level log's setting from MVL_DBGL; when it is not set, level 1 and a line
// that says so.
void IniciaNivelLog(const char* rutaLog) {
  const char* dbgl = getenv(kEnvNivelLog);
  if (dbgl != nullptr) {
    AlarmaInit(mvl::texto::EnteroAcotado(dbgl), rutaLog);
    return;
  }
  AlarmaInit(1, rutaLog);
  // Without a path the level log is stderr; the line names it as glibc shows a
  // missing text.
  Alarma(1, "[%s]:nivel log_info\n", rutaLog != nullptr ? rutaLog : "(null)");
}

// The journal's rotation size, when the parameter file names one.  A missing file
// or parameter leaves the journal library's own default.
void FijaRotacionDiario() {
  TK_Parametro param{};
  CopiaAcotada(param.nombre, kParametroRotacion, sizeof param.nombre);
  param.valor = nullptr;
  TK_ParseFile(kFicheroParametros, 1, &param);
  if (param.valor != nullptr) {
    LogTamanoRotacion(strtol(param.valor, nullptr, 10));
    free(param.valor);
  }
}

// Opens the syslog client when "syslog.cfg" exists.  The bytes read are handed over
// as they are (line end included); the client ignores the white space around them.
void AbreSyslog() {
  char servidor[kMaxTextoSyslog + 1];
  if (!LeeServidorSyslog(servidor)) return;
  SyslogServidor(servidor);
  SyslogAbre(kIdentSyslog, kSyslogPid | kSyslogCons, kSyslogLocal2);
  g_bSyslog = true;
}

// A no-trace reader's journal line.  A problem is also handed, with its line, to a
// check running on this thread, whose capture then keeps the journal untouched.
void DiarioSinTraza(bool problema, int linea, const char* formato, ...) MVL_FORMATO_PRINTF(3, 4);
void DiarioSinTraza(bool problema, int linea, const char* formato, ...) {
  char texto[1000];
  va_list ap;
  va_start(ap, formato);
  vsnprintf(texto, sizeof texto, formato, ap);
  va_end(ap);
  CapturaInforme* captura = CapturaInforme::Activa();
  if (captura == nullptr || !captura->sinDiario()) RegistraEvento(nullptr, texto);
  if (captura != nullptr && problema) captura->Anota(Gravedad::kAviso, kFicheroSinTraza, linea, texto);
}

// Judges one finished no-trace line: `numero` counts from 1 and picks the slot.
// False when reading must stop.
bool AceptaLineaSinTraza(const char* linea, int largo, int numero) {
  if (numero > kMaxIpsSinTraza) {
    DiarioSinTraza(true, numero, "Solo se admiten %d IPs sin traza. Se ignora el resto", kMaxIpsSinTraza);
    return false;
  }
  if (largo >= kMinLargoIpSinTraza) {
    DiarioSinTraza(false, numero, "IP sin traza (%d): %s", numero, linea);
    std::memcpy(g_IpsSinTraza[numero - 1], linea, static_cast<size_t>(largo) + 1);
  } else if (largo > 0) {
    DiarioSinTraza(true, numero, "Fichero ipnotraza.cfg invalido. IP invalida");
  }
  return true;
}

void AvisaIpSinTrazaLarga(int numero) {
  DiarioSinTraza(true, numero, "Fichero ipnotraza.cfg invalido. Longitud de IP excedida");
}

}  // namespace

bool LeeServidorSyslog(char (&servidor)[kMaxTextoSyslog + 1]) {
  FILE* f = fopen(kFicheroSyslog, "r");
  if (f == nullptr) return false;
  size_t n = fread(servidor, 1, kMaxTextoSyslog, f);
  fclose(f);
  servidor[n] = '\0';
  return true;
}

void LimitaIpsPermitidas() {
  if (g_nIpsPermitidas > kMaxIpsPermitidas) {
    RegistraEventoF(nullptr, "Configuradas %d IPs permitidas (MAX=%d). Se ignora el resto", g_nIpsPermitidas,
                    kMaxIpsPermitidas);
    g_nIpsPermitidas = kMaxIpsPermitidas;
  }
}

void LeerIpsSinTraza(const char* fichero) {
  std::memset(g_IpsSinTraza, 0, sizeof g_IpsSinTraza);
  FILE* f = fopen(fichero, "rb");
  if (f == nullptr) return;
  char linea[kMaxLineaSinTraza + 1] = {};
  int largo = 0;
  int numero = 0;
  bool sigue = true;
  int c;
  while (sigue && (c = fgetc(f)) != EOF) {
    if (largo >= kMaxLineaSinTraza) {
      AvisaIpSinTrazaLarga(numero + 1);
      largo = 0;  // nothing pending: the rest of the file is ignored
      sigue = false;
      break;
    }
    if (c == '\r') {
      // A carriage return stands for nothing; the next byte takes its place.
      c = fgetc(f);
      if (c == EOF) break;
    }
    if (c == '\n') {
      linea[largo] = '\0';
      sigue = AceptaLineaSinTraza(linea, largo, ++numero);
      largo = 0;
    } else {
      linea[largo++] = static_cast<char>(c);
    }
  }
  fclose(f);
  if (!sigue || largo == 0) return;
  // The last line has no line feed.
  if (largo >= kMaxLineaSinTraza) {
    AvisaIpSinTrazaLarga(numero + 1);
    return;
  }
  linea[largo] = '\0';
  AceptaLineaSinTraza(linea, largo, ++numero);
}

int IniciaProxy(const char* rutaLog) {
  g_hiloProxy.store(std::this_thread::get_id());
  AbreSyslog();
  IniciaNivelLog(rutaLog);
  RegistraEventoF(nullptr, "Morvale/PX V%d.%d.%d", kVersion, kRelease, kModificacion);
  FijaRotacionDiario();
  InstalaSenales(SenalRecibida);

  g_nIpsPermitidas = 0;
  if (LeerYComprobarEntorno(&g_EntornoProxy, g_IpsPermitidas, &g_nIpsPermitidas) != 0) {
    RegistraEvento(nullptr, "Error de lectura en configuracion Morvale/PX");
    return 0;
  }
  LimitaIpsPermitidas();
  LeerIpsSinTraza(kFicheroSinTraza);
  g_nConexiones = 0;
  g_nAccept = 0;
  g_nAcceptGracia = 0;
  if (TCP_Init() != 0) {
    RegistraEvento(nullptr, "Error. No se ha podido inicializar TCP/IP");
    return 0;
  }
  return 1;
}

void xEndProxy() {
  Alarma(1, "[xEndProxy]\n");
  // The stop message goes out once: a signal and the end of the accept loop may
  // both come here.  The client then stays closed: an event journalled after the
  // stop (the service's "Fin servicio Morvale/PX", a call still ending) would
  // otherwise open it again on the default collector, 127.0.0.1 on the syslog port,
  // whatever "syslog.cfg" named.
  static std::atomic<bool> s_syslogCerrado{false};
  if (!s_syslogCerrado.exchange(true)) {
    if (g_bSyslog) SyslogEnvia(kSyslogCrit, "%s", "Parada Morvale/PX");
    SyslogTermina();
  }

  // The running configuration is read without a lock by ProxyTh and by connection
  // threads in their set-up phase, and replaced only by ProxyTh's apply step.  On
  // ProxyTh's own thread no accept and no reload can follow, so once no set-up
  // phase runs (none can start any more) nothing reads it.  In every other case the
  // process is about to end and takes the memory with it.
  if (g_hiloProxy.load() != std::this_thread::get_id()) return;
  int enApertura;
  {
    std::lock_guard<std::mutex> lock(g_csAccept);
    enApertura = g_nAccept;
  }
  if (enApertura == 0) BorrarEntornoProxy(&g_EntornoProxy);
}
