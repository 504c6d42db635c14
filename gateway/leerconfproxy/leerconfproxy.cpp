// Reader of "mvlproxy.cfg" and "ipPermitidas.cfg", and the operations on the
// configuration model.
//
// "mvlproxy.cfg" is a sequence of sections, each adding one route to one
// listening address and port:
//
//   [address:port]                  header; without ":" the port is 7777
//   entidad = A, B:C, D:, :E        NIF filters (single, range, open ranges)
//   ip morvale = host:port, host    the main host, then its backups in order
//   tipo = local                    filters apply to the called NIF
//   []                              end of section (may be left out at the end)
//
// Every message names the file's line (each piece of at most 1023 characters
// counts as a line), so an operator can find the fault in the file itself.
#include "gateway/leerconfproxy/leerconfproxy.h"

#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/alarma/alarma.h"
#include "common/texto/entero.h"
#include "common/strutils/asercion.h"
#include "common/strutils/strutils.h"
#include "gateway/leerconfproxy/informe.h"

int64_t g_FechaCfg = 0;

namespace {

constexpr char kFicheroCfg[] = "mvlproxy.cfg";
constexpr char kFicheroIps[] = "ipPermitidas.cfg";
constexpr char kFuente[] = "leerconfproxy";
// Longest piece of a line taken at once; a longer line goes on as further pieces.
constexpr int kMaxPiezaCfg = 1023;
// An allowed host entry is an IPv4 text or a prefix of one: 20 characters hold it
// with room for blanks around it.
constexpr int kMaxPiezaIps = 20;
// Filter arrays grow by this many entries, so a long list is not copied per item.
constexpr int kPasoFiltros = 50;
// The counts are 16-bit fields of the model.
constexpr int kMaxCuenta = UINT16_MAX;
constexpr char kEntidadAbierta[] = "000000000";
constexpr char kSinPuerto[] = "7777";


int64_t LeeFecha() { return std::atomic_ref<int64_t>(g_FechaCfg).load(std::memory_order_acquire); }
void GuardaFecha(int64_t fecha) { std::atomic_ref<int64_t>(g_FechaCfg).store(fecha, std::memory_order_release); }

// Ports are 16-bit: the value (read as atoi reads it, held within int) is truncated,
// as the file format always did.
uint16_t APuerto(const char* s) { return static_cast<uint16_t>(mvl::texto::EnteroAcotado(s)); }

// One piece of a line, read as a text-mode stream reads it ("\r\n" is a line end):
// at most `max` characters, the line feed included when it fits.  False at the end.
bool LeePieza(FILE* fp, char* buf, int max) {
  int n = 0;
  while (n < max) {
    int c = getc(fp);
    if (c == EOF) break;
    if (c == '\r') {
      int sig = getc(fp);
      if (sig == '\n') {
        c = '\n';
      } else if (sig != EOF) {
        ungetc(sig, fp);
      }
    }
    buf[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buf[n] = '\0';
  return n > 0;
}

void CortaSalto(char* s) {
  size_t n = strlen(s);
  if (n > 0 && s[n - 1] == '\n') s[n - 1] = '\0';
}

char* RecortaTodo(char* s) { return Recorta(s, static_cast<int>(strlen(s))); }

// The lines of "mvlproxy.cfg", cut at their line end, trimmed, and counted.
class LectorCfg {
 public:
  explicit LectorCfg(FILE* fp) : fp_(fp) {}
  // Next line (possibly empty), or null at the end of the file.
  char* Siguiente() {
    if (!LeePieza(fp_, buf_, kMaxPiezaCfg)) return nullptr;
    ++nLinea_;
    CortaSalto(buf_);
    return RecortaTodo(buf_);
  }
  int Linea() const { return nLinea_; }

 private:
  FILE* fp_;
  int nLinea_ = 0;
  char buf_[kMaxPiezaCfg + 1] = {};
};

bool EsCabecera(const char* linea) {
  size_t n = strlen(linea);
  return n >= 2 && linea[0] == '[' && linea[n - 1] == ']';
}

struct Cabecera {
  char ip[sizeof PuertoEscucha::ipEscucha];
  uint16_t puerto;
};

// "[address:port]" or "[address]"; the brackets are known to be there.
Cabecera PartirCabecera(char* linea) {
  char* texto = linea + 1;
  texto[strlen(texto) - 1] = '\0';
  char* dosPuntos = strchr(texto, ':');
  const char* puerto = kSinPuerto;
  if (dosPuntos != nullptr) {
    *dosPuntos = '\0';
    puerto = dosPuntos + 1;
  }
  Cabecera cab{};
  CopiaAcotada(cab.ip, texto, sizeof cab.ip);
  cab.puerto = APuerto(puerto);
  return cab;
}

int BuscaPuerto(const EntornoProxy* pEntorno, int nUsados, const Cabecera& cab) {
  for (int i = 0; i < nUsados; ++i) {
    const PuertoEscucha& p = pEntorno->puertos[i];
    if (p.puerto == cab.puerto && strcmp(p.ipEscucha, cab.ip) == 0) return i;
  }
  return -1;
}

// A NIF text: a letter or digit, then digits only.
bool EntidadValida(const char* s) {
  if (*s == '\0' || !isalnum(static_cast<unsigned char>(*s))) return false;
  for (++s; *s != '\0'; ++s) {
    if (!isdigit(static_cast<unsigned char>(*s))) return false;
  }
  return true;
}

// One "entidad" item into `f`; false (after its message) when it is not accepted.
bool FiltroDeItem(char* item, int linea, int iRuta, int iFiltro, FiltroRuta* f) {
  char* dosPuntos = strchr(item, ':');
  if (dosPuntos == nullptr) {
    if (!EntidadValida(item)) {
      InformaCfg(1, Gravedad::kError, kFicheroCfg, linea, "[CFG][ruta %d][filtro %d][%s]:entidad incorrecta\n", iRuta,
                 iFiltro, item);
      return false;
    }
    CopiaAcotada(f->min, item, sizeof f->min);
    CopiaAcotada(f->max, item, sizeof f->max);
    return true;
  }
  *dosPuntos = '\0';
  const char* desde = item;
  const char* hasta = dosPuntos + 1;
  bool hayDesde = *desde != '\0';
  bool hayHasta = *hasta != '\0';
  if ((!hayDesde && !hayHasta) || (hayDesde && !EntidadValida(desde)) || (hayHasta && !EntidadValida(hasta))) {
    InformaCfg(1, Gravedad::kError, kFicheroCfg, linea, "[CFG][ruta %d][filtro %d][%s..%s]:entidad incorrecta\n",
               iRuta, iFiltro, desde, hasta);
    return false;
  }
  CopiaAcotada(f->min, hayDesde ? desde : kEntidadAbierta, sizeof f->min);
  CopiaAcotada(f->max, hayHasta ? hasta : kEntidadAbierta, sizeof f->max);
  if (hayHasta && strcmp(f->min, f->max) > 0) {
    InformaCfg(1, Gravedad::kError, kFicheroCfg, linea, "[CFG][ruta %d][filtro %d][%s..%s]:rango incorrecto\n", iRuta,
               iFiltro, f->min, f->max);
    return false;
  }
  return true;
}

void AnadeFiltro(Ruta* pRuta, int iRuta, const FiltroRuta& f) {
  int iFiltro = pRuta->nFiltros;
  if (iFiltro % kPasoFiltros == 0) {
    int capacidad = iFiltro + kPasoFiltros;
    auto* nuevo = static_cast<FiltroRuta*>(realloc(pRuta->lFiltros, sizeof(FiltroRuta) * capacidad));
    if (nuevo == nullptr) FallaAsercion("pRuta->lFiltros != NULL", kFuente, __LINE__);
    pRuta->lFiltros = nuevo;
    Alarma(3, "[CFG][ruta %d][filtro %d][realloc %d][%p]\n", iRuta, iFiltro, capacidad,
           static_cast<void*>(pRuta->lFiltros));
  }
  pRuta->lFiltros[iFiltro] = f;
  pRuta->nFiltros = static_cast<uint16_t>(iFiltro + 1);
}

bool AnadeFiltros(Ruta* pRuta, int linea, int iRuta, char* valor) {
  char* resto = nullptr;
  for (char* item = strtok_r(valor, ",", &resto); item != nullptr; item = strtok_r(nullptr, ",", &resto)) {
    item = RecortaTodo(item);
    if (*item == '\0') continue;
    int iFiltro = pRuta->nFiltros;
    if (iFiltro == kMaxCuenta) {
      InformaCfg(1, Gravedad::kError, kFicheroCfg, linea, "[CFG][ruta %d][filtro %d]:demasiados filtros\n", iRuta, iFiltro);
      return false;
    }
    FiltroRuta f{};
    if (!FiltroDeItem(item, linea, iRuta, iFiltro, &f)) return false;
    Alarma(2, "[CFG][ruta %d][filtro %d][%s..%s]\n", iRuta, iFiltro, f.min, f.max);
    AnadeFiltro(pRuta, iRuta, f);
  }
  return true;
}

void AnadeHosts(Ruta* pRuta, int linea, int iRuta, char* valor) {
  char* resto = nullptr;
  for (char* item = strtok_r(valor, ",", &resto); item != nullptr; item = strtok_r(nullptr, ",", &resto)) {
    if (pRuta->nHosts >= MAX_IPS_BACKUP) {
      InformaCfg(2, Gravedad::kAviso, kFicheroCfg, linea, "[CFG][ruta %d][HOST %d]:MAX_IPS_BACKUP\n", iRuta, MAX_IPS_BACKUP);
      return;
    }
    item = RecortaTodo(item);
    uint16_t puerto = kPuertoPorDefecto;
    char* dosPuntos = strchr(item, ':');
    if (dosPuntos != nullptr) {
      *dosPuntos = '\0';
      puerto = APuerto(dosPuntos + 1);
    }
    int iHost = pRuta->nHosts;
    CopiaAcotada(pRuta->hosts[iHost], item, sizeof pRuta->hosts[iHost]);
    pRuta->puertos[iHost] = puerto;
    Alarma(2, "[CFG][ruta %d][HOST %d]%s:%d\n", iRuta, iHost, pRuta->hosts[iHost], puerto);
    pRuta->nHosts = static_cast<uint16_t>(iHost + 1);
  }
}

// One "key = value" line of a section; false (after its message) ends the load.
bool LeeOpcion(const LectorCfg& lector, char* linea, Ruta* pRuta, int iRuta) {
  char* igual = strchr(linea, '=');
  if (igual == nullptr) {
    InformaCfg(1, Gravedad::kError, kFicheroCfg, lector.Linea(), "[CFG][%s][ln %d][%s]:formato opcion incorrecto.\n",
               kFicheroCfg, lector.Linea(), linea);
    return false;
  }
  *igual = '\0';
  char* clave = RecortaTodo(linea);
  char* valor = RecortaTodo(igual + 1);
  if (strcmp(clave, "entidad") == 0) return AnadeFiltros(pRuta, lector.Linea(), iRuta, valor);
  if (strcmp(clave, "ip morvale") == 0) {
    AnadeHosts(pRuta, lector.Linea(), iRuta, valor);
  } else if (strcmp(clave, "tipo") == 0) {
    if (strcmp(valor, "local") == 0) pRuta->tipo = 'L';
  } else {
    InformaCfg(1, Gravedad::kAviso, kFicheroCfg, lector.Linea(), "[CFG][%s][ln %d][%s]:opcion ignorada.\n", kFicheroCfg,
               lector.Linea(), clave);
  }
  return true;
}

// The port's route array grows by exactly one: a loaded configuration holds no
// spare routes.
void AnadeRuta(PuertoEscucha* pPuerto, const Ruta& ruta) {
  int iRuta = pPuerto->nRutas;
  auto* nuevo = static_cast<Ruta*>(realloc(pPuerto->lRutas, sizeof(Ruta) * (iRuta + 1)));
  if (nuevo == nullptr) FallaAsercion("pEntorno->lRutas != NULL", kFuente, __LINE__);
  pPuerto->lRutas = nuevo;
  pPuerto->lRutas[iRuta] = ruta;
  pPuerto->nRutas = static_cast<uint16_t>(iRuta + 1);
  Alarma(3, "[CFG][ruta %d][realloc %d][%p]\n", iRuta, pPuerto->nRutas, static_cast<void*>(pPuerto->lRutas));
}

// Reads one section, up to "[]" or the end of the file, and appends its route.
bool LeeSeccion(LectorCfg& lector, PuertoEscucha* pPuerto) {
  int iRuta = pPuerto->nRutas;
  Ruta ruta{};
  ruta.tipo = 'R';
  ruta.linea = lector.Linea();
  bool ok = true;
  for (char* linea = lector.Siguiente(); linea != nullptr; linea = lector.Siguiente()) {
    if (*linea == '\0') continue;
    if (strcmp(linea, "[]") == 0) break;
    if (!LeeOpcion(lector, linea, &ruta, iRuta)) {
      ok = false;
      break;
    }
  }
  if (ok && ruta.nHosts == 0) {
    InformaCfg(1, Gravedad::kError, kFicheroCfg, lector.Linea(), "[CFG][%s][ln %d][ruta %d]:falta ip morvale.\n",
               kFicheroCfg, lector.Linea(), iRuta);
    ok = false;
  }
  if (ok && iRuta == kMaxCuenta) {
    InformaCfg(1, Gravedad::kError, kFicheroCfg, lector.Linea(), "[CFG][%s][ln %d][ruta %d]:demasiadas rutas.\n",
               kFicheroCfg, lector.Linea(), iRuta);
    ok = false;
  }
  if (!ok) {
    free(ruta.lFiltros);
    return false;
  }
  AnadeRuta(pPuerto, ruta);
  return true;
}

// Reads every section into `pEntorno`; `*pnUsados` counts the port entries taken,
// also when the file turns out wrong, so that they can be released.
bool LeeSecciones(LectorCfg& lector, EntornoProxy* pEntorno, int* pnUsados) {
  bool ok = true;
  for (char* linea = lector.Siguiente(); linea != nullptr; linea = lector.Siguiente()) {
    if (*linea == '\0') continue;
    if (!EsCabecera(linea)) {
      InformaCfg(1, Gravedad::kError, kFicheroCfg, lector.Linea(), "[CFG][%s][ln %d]:error de formato en IP escucha.\n",
                 kFicheroCfg, lector.Linea());
      return false;
    }
    Cabecera cab = PartirCabecera(linea);
    int idx = BuscaPuerto(pEntorno, *pnUsados, cab);
    if (idx < 0) {
      if (*pnUsados == MAX_LISTENERS) {
        // The section's lines then read as if between sections; the load is lost
        // anyway, but every later fault is still reported.
        InformaCfg(1, Gravedad::kError, kFicheroCfg, lector.Linea(), "[CFG][%s][ln %d]: MAX_LISTENERS %d\n", kFicheroCfg,
                   lector.Linea(), MAX_LISTENERS);
        ok = false;
        continue;
      }
      idx = (*pnUsados)++;
      PuertoEscucha& p = pEntorno->puertos[idx];
      p.puerto = cab.puerto;
      CopiaAcotada(p.ipEscucha, cab.ip, sizeof p.ipEscucha);
      p.linea = lector.Linea();
    }
    PuertoEscucha& p = pEntorno->puertos[idx];
    Alarma(2, "[CFG][ln %d][listen %d][%s:%d]\n", lector.Linea(), idx, p.ipEscucha, p.puerto);
    if (!LeeSeccion(lector, &p)) return false;
  }
  return ok;
}

void CopiaRutas(PuertoEscucha* pDestino, const PuertoEscucha& origen, int iPuerto) {
  auto* rutas = static_cast<Ruta*>(calloc(origen.nRutas, sizeof(Ruta)));
  if (rutas == nullptr) FallaAsercion("pDestino->lRutas != NULL", kFuente, __LINE__);
  Alarma(3, "[CopiarRutas][Entorno %d][NRutas=%d][%p]\n", iPuerto, origen.nRutas, static_cast<void*>(origen.lRutas));
  for (int j = 0; j < origen.nRutas; ++j) {
    const Ruta& r = origen.lRutas[j];
    rutas[j] = r;
    rutas[j].lFiltros = nullptr;
    if (r.nFiltros == 0 || r.lFiltros == nullptr) continue;
    Alarma(3, "[CopiarFiltrosRuta][%p][Ruta%d][NFiltros=%d]\n", static_cast<void*>(r.lFiltros), j, r.nFiltros);
    auto* filtros = static_cast<FiltroRuta*>(calloc(r.nFiltros, sizeof(FiltroRuta)));
    if (filtros == nullptr) FallaAsercion("pRuta->lFiltros != NULL", kFuente, __LINE__);
    std::memcpy(filtros, r.lFiltros, sizeof(FiltroRuta) * r.nFiltros);
    rutas[j].lFiltros = filtros;
  }
  pDestino->lRutas = rutas;
}

}  // namespace

int64_t FechaCfg() {
  struct stat st {};
  if (stat(kFicheroCfg, &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtime);
}

int CfgModificada() { return FechaCfg() > LeeFecha() ? 1 : 0; }

int LeerEntornoProxy(EntornoProxy* pEntorno, char (*ips)[kLargoIp], int* pnIps, int* /*reservado*/) {
  Alarma(3, "[LeerEntornoProxy][%p].\n", static_cast<void*>(pEntorno));
  FILE* fp = fopen(kFicheroCfg, "rb");
  if (fp == nullptr) return 2;
  // The date of the file as it was opened: a change made while it is read is then
  // still newer than the recorded date, and is read again.
  struct stat st {};
  int64_t fecha = fstat(fileno(fp), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : 0;
  LectorCfg lector(fp);
  int nUsados = 0;
  bool ok = LeeSecciones(lector, pEntorno, &nUsados);
  fclose(fp);
  if (!ok) {
    pEntorno->nPuertos = static_cast<uint16_t>(nUsados);
    BorrarEntornoProxy(pEntorno);
    return 1;
  }
  if (nUsados == 0) {
    InformaCfg(1, Gravedad::kError, kFicheroCfg, lector.Linea(), "[CFG][%s][ln %d]: no hay Puertos de escucha.\n",
               kFicheroCfg, lector.Linea());
    return 1;
  }
  pEntorno->nPuertos = static_cast<uint16_t>(nUsados);
  GuardaFecha(fecha);
  if (pnIps != nullptr) {
    LeerIpsPermitidas(ips, pnIps);
  } else {
    Alarma(2, "[CFG]: no se leen IPs permitidas.\n");
  }
  return 0;
}

void BorrarEntornoProxy(EntornoProxy* pEntorno) {
  Alarma(3, "[BorrarEntornoProxy][%p]\n", static_cast<void*>(pEntorno));
  if (pEntorno == nullptr) return;
  for (int i = 0; i < pEntorno->nPuertos; ++i) {
    PuertoEscucha& p = pEntorno->puertos[i];
    for (int j = 0; j < p.nRutas && p.lRutas != nullptr; ++j) {
      Ruta& r = p.lRutas[j];
      if (r.lFiltros == nullptr) continue;
      Alarma(3, "[BorraEntorno%d][Ruta%d][Filtros %p]\n", i, j, static_cast<void*>(r.lFiltros));
      free(r.lFiltros);
    }
    if (p.lRutas != nullptr) {
      Alarma(3, "[BorraEntorno%d][Ruta %p]\n", i, static_cast<void*>(p.lRutas));
      free(p.lRutas);
    }
  }
  std::memset(pEntorno, 0, sizeof *pEntorno);
}

int CopiarEntornoProxy(EntornoProxy* pDestino, const EntornoProxy* pOrigen) {
  Alarma(3, "[CopiarEntornoProxy][%p][NIPs=%d]\n", static_cast<const void*>(pOrigen), pOrigen->nPuertos);
  // Copying a record onto itself would release what is about to be read.
  if (pDestino == pOrigen) return pOrigen->nPuertos;
  BorrarEntornoProxy(pDestino);
  for (int i = 0; i < pOrigen->nPuertos; ++i) {
    const PuertoEscucha& origen = pOrigen->puertos[i];
    PuertoEscucha& destino = pDestino->puertos[i];
    destino.puerto = origen.puerto;
    CopiaAcotada(destino.ipEscucha, origen.ipEscucha, sizeof destino.ipEscucha);
    destino.linea = origen.linea;
    if (origen.nRutas == 0 || origen.lRutas == nullptr) continue;
    destino.nRutas = origen.nRutas;
    CopiaRutas(&destino, origen, i);
  }
  pDestino->nPuertos = pOrigen->nPuertos;
  return pDestino->nPuertos;
}

int LeerIpsPermitidas(char (*ips)[kLargoIp], int* pnIps) {
  if (pnIps == nullptr) return 0;
  *pnIps = 0;
  FILE* fp = fopen(kFicheroIps, "rb");
  if (fp == nullptr) return 0;
  char pieza[kMaxPiezaIps + 1];
  int linea = 1;          // of the piece being read
  int lineaSobrante = 0;  // of the first entry beyond the table
  while (LeePieza(fp, pieza, kMaxPiezaIps)) {
    const int estaLinea = linea;
    if (strchr(pieza, '\n') != nullptr) ++linea;
    CortaSalto(pieza);
    if (EsBlanco(pieza)) continue;
    // Every entry found is counted, so that the caller can report the ones beyond
    // the table.
    if (*pnIps < kMaxIpsPermitidas) {
      if (ips != nullptr) CopiaAcotada(ips[*pnIps], RecortaTodo(pieza), kLargoIp);
    } else if (lineaSobrante == 0) {
      lineaSobrante = estaLinea;
    }
    ++*pnIps;
  }
  fclose(fp);
  // The gateway journals this when it caps the count; a check wants it too, with the
  // line where the dropped entries begin.
  if (lineaSobrante != 0) {
    InformaCfg(0, Gravedad::kAviso, kFicheroIps, lineaSobrante,
               "Configuradas %d IPs permitidas (MAX=%d). Se ignora el resto", *pnIps, kMaxIpsPermitidas);
  }
  return 0;
}
