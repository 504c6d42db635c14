/*
 * Checks the gateway's start-up inputs without opening a socket. Each check routine reads one
 * input the way start-up does and reports what it finds through InformaCfg. ComprobarDirectorio
 * gathers those findings in a CapturaInforme, prints them and gives a verdict from the count of
 * errors. LeerYComprobarEntorno is also the ordinary loader, so listener and route warnings appear
 * on every load, not only under --check. ComprobarCarpeta enters the folder first, because every
 * file is named relative to the working directory.
 */
#include "gateway/comprobacion.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/sockets/red.h"
#include "common/sockets/resolucion.h"
#include "common/strutils/strutils.h"
#include "common/texto/entero.h"
#include "gateway/ajustes.h"
#include "gateway/inicio.h"
#include "gateway/leerconfproxy/informe.h"
#include "gateway/metricas.h"
#include "journal/notum.h"
#include "syslog/syslog_cliente.h"

namespace {

constexpr const char* kFicheroCfg = "mvlproxy.cfg";

// The IPv4 address a listener would bind, resolved with the hints the listener uses
// (passive, so an empty text is every local address); nothing when it does not resolve.
std::optional<uint32_t> DireccionEscucha(const char* ip) {
  std::vector<sockaddr_in> dirs;
  if (sockets::ResuelveIPv4(ip, 0, &dirs, true) != 0) return std::nullopt;
  // Only the first resolved address is kept, in network order (s_addr), so it compares directly
  // with INADDR_ANY, which is 0 in either byte order.
  return dirs.front().sin_addr.s_addr;
}

// Two listeners on one port cannot both open when they name the same address or one
// of them names every address: the second bind fails and that listener is skipped.
void Comprueba(const EntornoProxy& e) {
  // Indexed like e.puertos; an empty slot marks an address that did not resolve, and that listener
  // is then left out of the clash test on both sides.
  std::optional<uint32_t> dirs[MAX_LISTENERS];
  for (int i = 0; i < e.nPuertos; ++i) {
    const PuertoEscucha& p = e.puertos[i];
    dirs[i] = DireccionEscucha(p.ipEscucha);
    if (p.nRutas == 0) {
      InformaCfg(1, Gravedad::kAviso, kFicheroCfg, p.linea, "[CFG][%s][ln %d][listen %d][%s:%d]: escucha sin rutas.\n",
                 kFicheroCfg, p.linea, i, p.ipEscucha, p.puerto);
    }
    if (p.puerto == 0) {
      InformaCfg(1, Gravedad::kAviso, kFicheroCfg, p.linea,
                 "[CFG][%s][ln %d][listen %d][%s:%d]: puerto 0, el sistema elegira uno cualquiera.\n", kFicheroCfg,
                 p.linea, i, p.ipEscucha, p.puerto);
    }
    if (!dirs[i]) {
      InformaCfg(1, Gravedad::kAviso, kFicheroCfg, p.linea,
                 "[CFG][%s][ln %d][listen %d][%s:%d]: la direccion no se resuelve; no se abrira.\n", kFicheroCfg,
                 p.linea, i, p.ipEscucha, p.puerto);
    }
    for (int k = 0; k < i && dirs[i]; ++k) {
      const PuertoEscucha& q = e.puertos[k];
      if (q.puerto != p.puerto || !dirs[k]) continue;
      if (*dirs[k] != *dirs[i] && *dirs[k] != INADDR_ANY && *dirs[i] != INADDR_ANY) continue;
      InformaCfg(1, Gravedad::kAviso, kFicheroCfg, p.linea,
                 "[CFG][%s][ln %d][listen %d][%s:%d]: mismo puerto que [%s:%d] (ln %d); no se abriran los dos.\n",
                 kFicheroCfg, p.linea, i, p.ipEscucha, p.puerto, q.ipEscucha, q.puerto, q.linea);
      // The first earlier clash is named and no further ones are searched: one warning per
      // listener.
      break;
    }
    for (int j = 0; j < p.nRutas; ++j) {
      const Ruta& r = p.lRutas[j];
      for (int h = 0; h < r.nHosts; ++h) {
        // A host needs both a non-empty name and a non-zero port; when both are missing, the text
        // names the name.
        if (r.hosts[h][0] != '\0' && r.puertos[h] != 0) continue;
        InformaCfg(1, Gravedad::kAviso, kFicheroCfg, r.linea,
                   "[CFG][%s][ln %d][ruta %d][HOST %d][%s:%d]: host sin %s; no se podra conectar.\n", kFicheroCfg,
                   r.linea, j, h, r.hosts[h], r.puertos[h], r.hosts[h][0] == '\0' ? "nombre" : "puerto");
      }
    }
  }
}

// The collector text as the start-up reads it, resolved by the syslog client itself.
void CompruebaSyslog() {
  char servidor[kMaxTextoSyslog + 1];
  // When LeeServidorSyslog yields no collector text, there is nothing to resolve and nothing to
  // report.
  if (!LeeServidorSyslog(servidor)) return;
  if (SyslogServidor(servidor) != nullptr) return;
  InformaCfg(0, Gravedad::kAviso, kFicheroSyslog, 1, "[syslog] el colector [%s] no se resuelve; no se enviara nada.",
             Recorta(servidor, static_cast<int>(strlen(servidor))));
}

// The journal's rotation size, as the start-up takes it.
void CompruebaParametros() {
  TK_Parametro param{};
  CopiaAcotada(param.nombre, kParametroRotacion, sizeof param.nombre);
  // A missing file is not a finding; any other errno left by the parse is reported.
  if (TK_ParseFile(kFicheroParametros, 1, &param) != 0) {
    if (errno != ENOENT) {
      InformaCfg(0, Gravedad::kAviso, kFicheroParametros, 0, "no se puede leer: %s", strerror(errno));
    }
    return;
  }
  // A file without the rotation parameter is not a finding either.
  if (param.valor == nullptr) return;
  long valor = 0;
  // Any integer that fits a long passes, negative ones included; only text that is not strictly an
  // integer is reported. valor is freed on both paths.
  if (!mvl::texto::EnteroEstricto(param.valor, LONG_MIN, LONG_MAX, &valor)) {
    InformaCfg(0, Gravedad::kAviso, kFicheroParametros, 0, "%s = [%s] no es un numero; el diario no rotara.",
               kParametroRotacion, param.valor);
  }
  free(param.valor);
}

void CompruebaMetricas() {
  const char* texto = getenv(kEnvMetricas);
  // An unset MVL_METRICS is not a finding; a set one must parse through LeeDireccionMetricas.
  if (texto == nullptr) return;
  DireccionMetricas d;
  if (!LeeDireccionMetricas(texto, d)) {
    InformaCfg(0, Gravedad::kAviso, kEnvMetricas, 0, "[%s] no es DIRECCION:PUERTO; no se serviran metricas.", texto);
  }
}

void CompruebaBalanceadores() {
  std::vector<std::string> malas;
  // Given the raw MVL_PROXY_FROM, which may be null; each entry it rejects comes back in malas and
  // becomes its own warning.
  LeeBalanceadores(getenv(kEnvProxyDesde), &malas);
  for (const std::string& m : malas) {
    InformaCfg(0, Gravedad::kAviso, kEnvProxyDesde, 0,
               "[%s] no es una IP ni un prefijo terminado en '.'; se ignora (su cabecera PROXY no se aceptara).",
               m.c_str());
  }
}

void Imprime(FILE* salida, const Hallazgo& h) {
  // Every severity other than kError prints as "warning"; a line of 0 or less is left out of the
  // text.
  const char* clase = h.gravedad == Gravedad::kError ? "error" : "warning";
  if (h.linea > 0) {
    fprintf(salida, "%s:%d: %s: %s\n", h.fichero.c_str(), h.linea, clase, h.texto.c_str());
  } else {
    fprintf(salida, "%s: %s: %s\n", h.fichero.c_str(), clase, h.texto.c_str());
  }
}

}  // namespace

int LeerYComprobarEntorno(EntornoProxy* pEntorno, char (*ips)[kLargoIp], int* pnIps) {
  const int r = LeerEntornoProxy(pEntorno, ips, pnIps);
  // The listener and route checks run only when the load returned 0; any other result passes
  // through unchanged.
  if (r == 0) Comprueba(*pEntorno);
  return r;
}

int ComprobarDirectorio(FILE* salida, const char* nombreDir) {
  // Created first, so the findings of every step below land in it.
  CapturaInforme captura(/*sinDiario=*/true);
  EntornoProxy entorno{};
  char ips[kMaxIpsPermitidas][kLargoIp] = {};
  int nIps = 0;
  // Cleared so that a result of 2 reports the open failure's errno, not a leftover one.
  errno = 0;
  const int r = LeerYComprobarEntorno(&entorno, ips, &nIps);
  // An unopenable file (2) yields this error and then, like any non-zero result, the generic one
  // below: two errors.
  if (r == 2) {
    InformaCfg(0, Gravedad::kError, kFicheroCfg, 0, "no se puede abrir: %s", strerror(errno));
  }
  if (r != 0) InformaCfg(0, Gravedad::kError, kFicheroCfg, 0, "Error de lectura en configuracion Morvale/PX");
  // Counted before BorrarEntornoProxy frees the listeners, for the verdict line.
  int nRutas = 0;
  for (int i = 0; i < entorno.nPuertos; ++i) nRutas += entorno.puertos[i].nRutas;
  const int nEscuchas = entorno.nPuertos;
  BorrarEntornoProxy(&entorno);
  // Read only for the findings its reader makes; the result is not used.
  LeerIpsSinTraza(kFicheroSinTraza);
  CompruebaSyslog();
  CompruebaParametros();
  CompruebaMetricas();
  CompruebaBalanceadores();

  for (const Hallazgo& h : captura.hallazgos()) Imprime(salida, h);
  // Only errors decide the verdict. Example: 0 errors and 1 warning with 2 listeners and 3 routes
  // prints "valid: 2 listeners, 3 routes, 1 warning." and returns 0.
  const int errores = captura.Cuenta(Gravedad::kError);
  const int avisos = captura.Cuenta(Gravedad::kAviso);
  if (errores > 0) {
    fprintf(salida, "%s: configuration is NOT valid (%d error%s, %d warning%s): the gateway would not start.\n",
            nombreDir, errores, errores == 1 ? "" : "s", avisos, avisos == 1 ? "" : "s");
    return 1;
  }
  fprintf(salida, "%s: configuration is valid: %d listener%s, %d route%s, %d warning%s.\n", nombreDir, nEscuchas,
          nEscuchas == 1 ? "" : "s", nRutas, nRutas == 1 ? "" : "s", avisos, avisos == 1 ? "" : "s");
  return 0;
}

int ComprobarCarpeta(const char* programa, const char* dir) {
  // Every file is opened by a relative name, so the folder must be entered first; the process
  // stays in it afterwards.
  if (chdir(dir) != 0) {
    fprintf(stderr, "%s: %s: %s\n", programa, dir, strerror(errno));
    return 1;
  }
  return ComprobarDirectorio(stdout, dir);
}

mvl::opciones::Lectura LeeLineaGateway(int argc, char** argv, const char* programa, const char* uso, bool& comprobar,
                                       std::string& dir, std::vector<std::string>& palabras) {
  // optional_argument and "c::" make the value optional for both -c and --check.
  static const option kOpciones[] = {{"check", optional_argument, nullptr, 'c'}, {nullptr, 0, nullptr, 0}};
  comprobar = false;
  dir.clear();
  const auto leida = mvl::opciones::LeeLinea(
      argc, argv, programa, uso, "c::", kOpciones,
      [&](int, const char* valor) {
        comprobar = true;
        if (valor != nullptr) dir = valor;
        return std::string();
      },
      palabras);
  // getopt takes an optional value only attached (--check=DIR, -cDIR); the folder
  // may also come as the next word.
  if (leida == mvl::opciones::Lectura::kSigue && comprobar && dir.empty() && !palabras.empty()) {
    // Only the first leftover word is taken as the folder; any others stay in palabras for the
    // caller to refuse.
    dir = palabras.front();
    palabras.erase(palabras.begin());
  }
  return leida;
}
