// The journal query: lines of "log.txt" reached through their offsets in
// "logindex.txt", read forwards or backwards from a record, filtered by call, date
// and time, and cut by the request's limits.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/alarma/alarma.h"
#include "journal/formato.h"
#include "journal/indice.h"
#include "logserver/tablaconsultas.h"

namespace bitasrv {

namespace {

struct CierraFichero {
  void operator()(FILE* fp) const { fclose(fp); }
};
using Fichero = std::unique_ptr<FILE, CierraFichero>;

// Owns one descriptor.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes it now; false when the close reported a failure (a write that never made it).
  bool Cierra() {
    const int fd = std::exchange(fd_, -1);
    return fd < 0 || close(fd) == 0;
  }

 private:
  int fd_;
};

// Holds the journal writer's lock on "log.txt" while the index is rebuilt, so that
// no line is added (with its own index record) half-way through.
class BloqueoDiario {
 public:
  explicit BloqueoDiario(int fd) : fd_(fd) {
    if (fd_ < 0) return;
    int rc;
    do {
      rc = flock(fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) fd_ = -1;
  }
  ~BloqueoDiario() {
    if (fd_ >= 0) flock(fd_, LOCK_UN);
  }
  BloqueoDiario(const BloqueoDiario&) = delete;
  BloqueoDiario& operator=(const BloqueoDiario&) = delete;

 private:
  int fd_;
};

// One read of the line at the current position, cut where the index cuts the journal
// and without its line feed.  A NUL byte ends the line, as it ends a C text.
bool LeeLinea(FILE* fp, std::string& linea) {
  char buf[diario::kMaxLinea];
  const std::size_t leidos = fread(buf, 1, sizeof buf, fp);
  if (leidos == 0) return false;
  std::size_t n = diario::LargoPieza(std::string_view(buf, leidos));
  if (buf[n - 1] == '\n') --n;
  linea.assign(buf, strnlen(buf, n));
  return true;
}

bool LeeOffset(FILE* indice, long registro, off_t& offset) {
  if (registro < 0) return false;
  if (fseeko(indice, static_cast<off_t>(registro) * static_cast<off_t>(diario::kLargoRegistro), SEEK_SET) != 0) {
    return false;
  }
  char buf[diario::kLargoRegistro];
  if (fread(buf, 1, sizeof buf, indice) != sizeof buf) return false;
  const std::optional<off_t> leido = diario::LeeRegistro(std::string_view(buf, sizeof buf));
  if (!leido) return false;
  offset = *leido;
  return true;
}

// The line of index record `registro`; false when the record or its line cannot be
// read (before the first record and past the last one included).
bool LineaDelRegistro(FILE* indice, FILE* fpDiario, long registro, std::string& linea) {
  off_t offset = 0;
  if (!LeeOffset(indice, registro, offset)) return false;
  if (fseeko(fpDiario, offset, SEEK_SET) != 0) return false;
  return LeeLinea(fpDiario, linea);
}

long NumeroRegistros(FILE* indice) {
  if (fseeko(indice, 0, SEEK_END) != 0) return 0;
  off_t tam = ftello(indice);
  return tam < 0 ? 0 : static_cast<long>(tam / static_cast<off_t>(diario::kLargoRegistro));
}

bool SoloCeros(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '0'; });
}

// A part starting with '*' lets nothing through; a part of only '0's lets
// everything through; any other part must equal the line's field.
bool PasaParte(const std::string& sesion, std::size_t desde, std::size_t ancho, std::string_view campoLinea) {
  std::string_view parte = desde < sesion.size() ? std::string_view(sesion).substr(desde, ancho) : std::string_view();
  if (!parte.empty() && parte[0] == '*') return false;
  if (SoloCeros(parte)) return true;
  return parte == campoLinea;
}

bool PasaSesion(const std::string& sesion, const diario::Campos& l) {
  if (sesion == std::string(campo::kAnchoSesion, '0')) return true;
  return PasaParte(sesion, 0, campo::kAnchoEntidad, l.origen) &&
         PasaParte(sesion, campo::kAnchoEntidad, campo::kAnchoEntidad, l.destino) &&
         PasaParte(sesion, 2 * campo::kAnchoEntidad, campo::kAnchoAplicacion, l.aplicacion);
}

// " N. " and the event text: what the line's text becomes in the answer.
std::string TextoNumerado(long numero, const diario::Campos& l) {
  return " " + std::to_string(numero) + ". " + std::string(l.texto);
}

std::string Entrada(const diario::Campos& l, const std::string& texto) {
  std::string cuerpo;
  cuerpo.reserve(kAnchoCamposEntrada + texto.size());
  cuerpo.append(l.fecha).append(l.hora).append(l.origen).append(l.destino).append(l.aplicacion).append(texto);
  unsigned char largo[campo::kAnchoNumero];
  PonNumero(largo, cuerpo.size());
  return std::string(reinterpret_cast<const char*>(largo), sizeof largo) + cuerpo;
}

long RegistroInicial(const Peticion& p, FILE* indice) {
  bool atras = p.sentido == kSentidoAtras;
  if (p.ultimoRegistro != 0) return atras ? p.ultimoRegistro - 2 : p.ultimoRegistro;
  if (atras && p.primerRegistro == 0) return NumeroRegistros(indice) - 1;
  return 0;
}

// What a scan took and where it stopped.
struct Recorrido {
  std::vector<std::string> entradas;
  std::size_t total = 0;
  long primera = 0;  // record number of the first line taken
  long ultima = 0;   // record number of the last line taken
  long fin = 0;      // index of the record at which the scan stopped
};

Recorrido Recorre(const Peticion& p, FILE* indice, FILE* fpDiario) {
  const bool atras = p.sentido == kSentidoAtras;
  Recorrido r;
  long i = RegistroInicial(p, indice);
  for (std::string l;; ) {
    r.fin = i;
    if (!LineaDelRegistro(indice, fpDiario, i, l)) break;
    long numero = i + 1;
    i += atras ? -1 : 1;
    const std::optional<diario::Campos> campos = diario::Parte(l);
    if (!campos) continue;
    if (p.maxLineas != 0 && r.entradas.size() >= p.maxLineas) break;
    if (p.maxBytes != 0 && r.total + l.size() + campo::kAnchoNumero >= p.maxBytes) break;
    std::string texto = TextoNumerado(numero, *campos);
    std::string entrada = Entrada(*campos, texto);
    // The rule above allows for a record number of two digits; a longer one must
    // not take the answer past the limit the console asked for.
    if (p.maxBytes != 0 && r.total + entrada.size() > p.maxBytes) break;
    if (!PasaSesion(p.sesion, *campos)) continue;
    int fecha = campos->fecha.compare(p.fecha);
    if (fecha < 0) {
      if (atras) break;
      continue;
    }
    if (fecha == 0 && campos->hora.compare(p.hora) < 0) continue;
    if (r.entradas.empty()) r.primera = numero;
    r.ultima = numero;
    r.total += entrada.size();
    r.entradas.push_back(std::move(entrada));
    Alarma(2, "nTamLinea=%zu nTamTotal=%zu\n", diario::kCabecera + texto.size(), r.total);
    Alarma(2, "%ld. %s\n", numero, l.c_str());
  }
  return r;
}

void LlenaCabecera(Respuesta& resp, const Peticion& p, const Recorrido& r) {
  const bool atras = p.sentido == kSentidoAtras;
  unsigned char* c = resp.cabecera.data();
  long desde, hasta;
  if (atras) {
    desde = r.entradas.empty() ? 1 : r.ultima;
    hasta = r.entradas.empty() ? 1 : r.primera;
  } else {
    desde = r.primera;
    // The scan stopped at record index r.fin: past the journal's end, or at the line
    // that did not fit; either way the record before it is the last one covered.
    hasta = r.fin;
  }
  PonNumero(c + cabecera::kDesde, static_cast<unsigned long>(std::max(0L, desde)));
  PonNumero(c + cabecera::kHasta, static_cast<unsigned long>(std::max(0L, hasta)));
  PonNumero(c + cabecera::kLineas, r.entradas.size());
  long primera = (!atras && p.ultimoRegistro == 0) ? desde : 0;
  PonNumero(c + cabecera::kPrimeraSeleccion, static_cast<unsigned long>(std::max(0L, primera)));
}

void ErrorCreandoIndice() {
  printf("Error al crear el fichero de indice: %s\n", diario::kIndice);
  fflush(stdout);
}

// The index being rebuilt, in a file of its own beside the real one until it is
// whole; removed if it never gets there.
class IndiceAparte {
 public:
  explicit IndiceAparte(std::string ruta) : ruta_(std::move(ruta)), aparte_(ruta_ + "." + std::to_string(getpid()) + ".tmp") {}
  ~IndiceAparte() {
    if (!enSuSitio_) unlink(aparte_.c_str());
  }
  IndiceAparte(const IndiceAparte&) = delete;
  IndiceAparte& operator=(const IndiceAparte&) = delete;

  // A new empty file, with the mode the journal gives its index; -1 when it cannot be made.
  int Abre() {
    unlink(aparte_.c_str());  // left by an earlier process of the same number
    return open(aparte_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  }
  bool PonEnSuSitio() {
    enSuSitio_ = rename(aparte_.c_str(), ruta_.c_str()) == 0;
    return enSuSitio_;
  }

 private:
  std::string ruta_;
  std::string aparte_;
  bool enSuSitio_ = false;
};

// The index, rebuilt first when it is missing.
Fichero AbreIndice(const std::string& rutaIndice, const std::string& rutaDiario) {
  Fichero indice(fopen(rutaIndice.c_str(), "rb"));
  if (indice) return indice;
  Alarma(2, "Reindexando ...\n");
  if (ReconstruyeIndice(rutaDiario, rutaIndice) != 0) return nullptr;
  Alarma(2, " Fichero de indice construido correctamente.\n");
  return Fichero(fopen(rutaIndice.c_str(), "rb"));
}

}  // namespace

int ReconstruyeIndice(const std::string& rutaDiario, const std::string& rutaIndice) {
  Descriptor fdDiario(open(rutaDiario.c_str(), O_RDONLY | O_CLOEXEC));
  BloqueoDiario bloqueo(fdDiario.get());
  // The index is written aside and put in place whole: a rebuild cut short (a full
  // disk, a process ended half-way) must never leave a partial index behind, which
  // would pass for a good one and hide the journal's later lines for good.
  IndiceAparte aparte(rutaIndice);
  Descriptor indice(aparte.Abre());
  if (indice.get() < 0) {
    ErrorCreandoIndice();
    return -1;
  }
  // Without a journal the index is empty.  The size is taken under the lock: no
  // line can come after it.
  struct stat st {};
  const off_t tam = fdDiario.get() >= 0 && fstat(fdDiario.get(), &st) == 0 ? st.st_size : 0;
  if (notum::RehaceIndice(fdDiario.get(), tam, indice.get()) < 0 || !indice.Cierra()) return -1;
  if (!aparte.PonEnSuSitio()) {
    ErrorCreandoIndice();
    return -1;
  }
  return 0;
}

void ConsultaLog(const Peticion& p, const Entorno& e, Respuesta& resp) {
  std::string rutaDiario = e.Ruta(diario::kDiario);
  Fichero fpDiario(fopen(rutaDiario.c_str(), "rb"));
  if (!fpDiario) {
    printf("No existe el fichero de log(%s).\n", diario::kDiario);
    fflush(stdout);
    resp.resultado(kResultadoFallo);
    return;
  }
  Fichero indice = AbreIndice(e.Ruta(diario::kIndice), rutaDiario);
  if (!indice) {
    resp.resultado(kResultadoFallo);
    return;
  }
  EscribeVistaPeticion(p);

  Recorrido r = Recorre(p, indice.get(), fpDiario.get());
  indice.reset();
  fpDiario.reset();
  if (p.sentido == kSentidoAtras) std::reverse(r.entradas.begin(), r.entradas.end());
  resp.datos.clear();
  resp.datos.reserve(r.total);
  for (const std::string& e : r.entradas) resp.datos += e;
  LlenaCabecera(resp, p, r);
  if (r.entradas.empty()) {
    resp.resultado(kResultadoFallo);
  } else {
    resp.resultado(resp.datos.size() + kLargoCabecera > e.limite ? kResultadoVarios : kResultadoHecho);
  }
}

}  // namespace bitasrv
