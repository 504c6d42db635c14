// The journal query: lines of "log.txt" reached through their offsets in
// "logindex.txt", read forwards or backwards from a record, filtered by call, date
// and time, and cut by the request's limits.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/alarma/alarma.h"
#include "common/ficheros/ficheros.h"
#include "journal/formato.h"
#include "journal/indice.h"
#include "logserver/lectordiario.h"
#include "logserver/tablaconsultas.h"

namespace bitasrv {

namespace {

// Holds the journal writer's lock on "log.txt" while the index is rebuilt, so that
// no line is added (with its own index record) half-way through.
class BloqueoDiario {
 public:
  explicit BloqueoDiario(int fd) : fd_(fd) {
    if (fd_ >= 0 && mvl::ficheros::Bloquea(fd_, true) != mvl::ficheros::Cerrojo::kTomado) fd_ = -1;
  }
  ~BloqueoDiario() {
    if (fd_ >= 0) mvl::ficheros::Desbloquea(fd_);
  }
  BloqueoDiario(const BloqueoDiario&) = delete;
  BloqueoDiario& operator=(const BloqueoDiario&) = delete;

 private:
  int fd_;
};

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
    if (!enSuSitio_) mvl::ficheros::Borra(aparte_.c_str());
  }
  IndiceAparte(const IndiceAparte&) = delete;
  IndiceAparte& operator=(const IndiceAparte&) = delete;

  // A new empty file, with the mode the journal gives its index; -1 when it cannot be made.
  int Abre() {
    mvl::ficheros::Borra(aparte_.c_str());  // left by an earlier process of the same number
    return mvl::ficheros::CreaNuevo(aparte_.c_str());
  }
  bool PonEnSuSitio() {
    enSuSitio_ = mvl::ficheros::Renombra(aparte_.c_str(), ruta_.c_str()) == 0;
    return enSuSitio_;
  }

 private:
  std::string ruta_;
  std::string aparte_;
  bool enSuSitio_ = false;
};

// A missing index is rebuilt on a thread of its own: the rebuild reads the whole
// journal, and the server serves the other consoles meanwhile.  Requests that find
// the same index missing share one rebuild.  Its result is ReconstruyeIndice's.
std::shared_future<int> Reindexa(const std::string& rutaDiario, const std::string& rutaIndice) {
  static std::mutex mtx;
  static std::map<std::string, std::shared_future<int>> enCurso;
  std::lock_guard<std::mutex> lock(mtx);
  std::shared_future<int>& f = enCurso[rutaIndice];
  if (f.valid() && f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return f;
  std::packaged_task<int()> tarea([rutaDiario, rutaIndice] { return ReconstruyeIndice(rutaDiario, rutaIndice); });
  f = tarea.get_future().share();
  try {
    std::thread(std::move(tarea)).detach();
  } catch (const std::system_error&) {
    tarea();  // no thread to be had: the rebuild runs here
  }
  return f;
}

// A line's fate by its own fields, the request's filters: taken, skipped, or (read
// backwards, older than asked) the end of the scan.
enum class Veredicto { Toma, Salta, Para };

Veredicto Juzga(const Peticion& p, const diario::Campos& c) {
  if (!PasaSesion(p.sesion, c)) return Veredicto::Salta;
  const int fecha = c.fecha.compare(p.fecha);
  if (fecha < 0) return p.sentido == kSentidoAtras ? Veredicto::Para : Veredicto::Salta;
  if (fecha == 0 && c.hora.compare(p.hora) < 0) return Veredicto::Salta;
  return Veredicto::Toma;
}

// The journal query as the server runs it.  Its lines are chosen first, in the
// request's direction, up to its limits: that gives the header (how many lines, the
// records they span, the result).  The data is then made as its messages go out:
// from memory when it was small enough to keep, else by reading again, in ascending
// order, the records the choice spanned and taking the lines the filters let
// through (inside that span no limit stopped the choice, so they are the same lines).
class ContestacionLog final : public Contestacion {
 public:
  ContestacionLog(const Peticion& p, const Entorno& e, Respuesta base)
      : p_(p), atras_(p.sentido == kSentidoAtras), rutaDiario_(e.Ruta(diario::kDiario)),
        rutaIndice_(e.Ruta(diario::kIndice)), limite_(e.limite), memoria_(e.memoriaRespuesta), r_(std::move(base)) {}

  bool Prepara(Presupuesto& pres) override {
    if (fase_ == Fase::Abre) Abre();
    if (fase_ == Fase::Reindexa) {
      esperando_ = pres.limitado() && reindexado_.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
      if (esperando_) return false;
      Reindexado();
    }
    if (fase_ == Fase::Cola) {
      while (!lector_->SigueCola(1)) {
        if (!pres.Toma(kUnidadesBloque)) return false;
      }
      i_ = RegistroInicial();
      fase_ = Fase::Escoge;
    }
    if (fase_ == Fase::Escoge) {
      if (!Escoge(pres)) return false;
      Cierra();
    }
    return true;
  }

  const Cabecera& cabecera() const override { return r_.cabecera; }
  std::size_t largo() const override { return total_; }
  bool Esperando() const override { return esperando_; }

  bool Produce(std::string& datos, std::size_t hasta, Presupuesto& pres) override {
    if (!desbordada_) {
      const std::size_t n = std::min(hasta - std::min(hasta, datos.size()), r_.datos.size() - dados_);
      datos.append(r_.datos, dados_, n);
      dados_ += n;
      return true;
    }
    std::string l;
    while (datos.size() < hasta && dados_ < total_ && j_ <= jFin_) {
      if (!pres.Toma()) return false;
      const long numero = j_ + 1;
      if (!lector_->Linea(j_++, l)) break;
      const std::optional<diario::Campos> campos = diario::Parte(l);
      if (!campos || Juzga(p_, *campos) != Veredicto::Toma) continue;
      const std::string entrada = Entrada(*campos, TextoNumerado(numero, *campos));
      if (dados_ + entrada.size() > total_) break;
      datos += entrada;
      dados_ += entrada.size();
    }
    if (dados_ < total_ && (datos.size() < hasta) && !avisado_) {
      // Only a journal changed under the server (a rebuilt index) gets here.
      Alarma(1, "[RESP LOG] el diario ha cambiado: %zu de %zu bytes\n", dados_, total_);
      avisado_ = true;
    }
    return true;
  }

 private:
  enum class Fase { Abre, Reindexa, Cola, Escoge, Lista };
  // A block of the journal searched past the index weighs as much as this many lines read.
  static constexpr unsigned kUnidadesBloque = 64;

  void Abre() {
    fase_ = Fase::Lista;
    diario_ = Descriptor(mvl::ficheros::AbreLectura(rutaDiario_.c_str()));
    if (!diario_.valido()) {
      printf("No existe el fichero de log(%s).\n", diario::kDiario);
      fflush(stdout);
      r_.resultado(kResultadoFallo);
      return;
    }
    Descriptor indice(mvl::ficheros::AbreLectura(rutaIndice_.c_str()));
    if (indice.valido()) {
      Empieza(std::move(indice));
      return;
    }
    Alarma(2, "Reindexando ...\n");
    reindexado_ = Reindexa(rutaDiario_, rutaIndice_);
    fase_ = Fase::Reindexa;
  }

  // The rebuild has ended.
  void Reindexado() {
    fase_ = Fase::Lista;
    if (reindexado_.get() != 0) {
      r_.resultado(kResultadoFallo);
      return;
    }
    Alarma(2, " Fichero de indice construido correctamente.\n");
    Descriptor indice(mvl::ficheros::AbreLectura(rutaIndice_.c_str()));
    if (!indice.valido()) {
      r_.resultado(kResultadoFallo);
      return;
    }
    Empieza(std::move(indice));
  }

  // Both files open: the request is taken up.
  void Empieza(Descriptor indice) {
    EscribeVistaPeticion(p_);
    lector_.emplace(std::move(diario_), std::move(indice));
    fase_ = Fase::Cola;
  }

  long RegistroInicial() const {
    if (p_.ultimoRegistro != 0) return atras_ ? p_.ultimoRegistro - 2 : p_.ultimoRegistro;
    if (atras_ && p_.primerRegistro == 0) return lector_->Registros() - 1;
    return 0;
  }

  // The choice, a record at a time: true once it has ended.
  bool Escoge(Presupuesto& pres) {
    std::string l;
    while (pres.Toma()) {
      fin_ = i_;
      if (!lector_->Linea(i_, l)) return true;
      const long numero = i_ + 1;
      i_ += atras_ ? -1 : 1;
      const std::optional<diario::Campos> campos = diario::Parte(l);
      if (!campos) continue;
      if (p_.maxLineas != 0 && lineas_ >= p_.maxLineas) return true;
      if (p_.maxBytes != 0 && total_ + l.size() + campo::kAnchoNumero >= p_.maxBytes) return true;
      const std::string texto = TextoNumerado(numero, *campos);
      std::string entrada = Entrada(*campos, texto);
      // The rule above allows for a record number of two digits; a longer one must
      // not take the answer past the limit the console asked for.
      if (p_.maxBytes != 0 && total_ + entrada.size() > p_.maxBytes) return true;
      const Veredicto v = Juzga(p_, *campos);
      if (v == Veredicto::Para) return true;
      if (v == Veredicto::Salta) continue;
      if (lineas_ == 0) primera_ = numero;
      ultima_ = numero;
      total_ += entrada.size();
      ++lineas_;
      Guarda(std::move(entrada));
      Alarma(2, "nTamLinea=%zu nTamTotal=%zu\n", diario::kCabecera + texto.size(), total_);
      Alarma(2, "%ld. %s\n", numero, l.c_str());
    }
    return false;
  }

  // Keeps an entry while the answer fits in memory; past that, none.
  void Guarda(std::string entrada) {
    if (desbordada_) return;
    if (r_.datos.size() + entrada.size() > memoria_) {
      desbordada_ = true;
      std::string().swap(r_.datos);
      std::vector<std::size_t>().swap(inicios_);
      return;
    }
    inicios_.push_back(r_.datos.size());
    r_.datos += entrada;
  }

  // The choice is made: the header, and where the data comes from.
  void Cierra() {
    fase_ = Fase::Lista;
    if (!desbordada_ && atras_) {
      // Chosen newest first, answered in ascending order.
      std::string ascendente;
      ascendente.reserve(r_.datos.size());
      for (std::size_t k = inicios_.size(); k-- > 0;) {
        const std::size_t fin = k + 1 < inicios_.size() ? inicios_[k + 1] : r_.datos.size();
        ascendente.append(r_.datos, inicios_[k], fin - inicios_[k]);
      }
      r_.datos.swap(ascendente);
    }
    std::vector<std::size_t>().swap(inicios_);
    // The records the choice spanned, for a second reading.
    j_ = std::min(primera_, ultima_) - 1;
    jFin_ = std::max(primera_, ultima_) - 1;
    LlenaCabecera();
    if (lineas_ == 0) {
      r_.resultado(kResultadoFallo);
    } else {
      r_.resultado(total_ + kLargoCabecera > limite_ ? kResultadoVarios : kResultadoHecho);
    }
    // A choice kept in memory needs the files no more.
    if (!desbordada_) lector_.reset();
  }

  void LlenaCabecera() {
    unsigned char* c = r_.cabecera.data();
    long desde, hasta;
    if (atras_) {
      desde = lineas_ == 0 ? 1 : ultima_;
      hasta = lineas_ == 0 ? 1 : primera_;
    } else {
      desde = primera_;
      // The choice stopped at record index fin_: past the journal's end, or at the
      // line that did not fit; either way the record before it is the last one covered.
      hasta = fin_;
    }
    PonNumero(c + cabecera::kDesde, static_cast<unsigned long>(std::max(0L, desde)));
    PonNumero(c + cabecera::kHasta, static_cast<unsigned long>(std::max(0L, hasta)));
    PonNumero(c + cabecera::kLineas, lineas_);
    const long primera = (!atras_ && p_.ultimoRegistro == 0) ? desde : 0;
    PonNumero(c + cabecera::kPrimeraSeleccion, static_cast<unsigned long>(std::max(0L, primera)));
  }

  const Peticion p_;
  const bool atras_;
  const std::string rutaDiario_;
  const std::string rutaIndice_;
  const std::size_t limite_;
  const std::size_t memoria_;
  Respuesta r_;  // the header; the data while it is kept in memory
  Fase fase_ = Fase::Abre;
  Descriptor diario_;                      // until the reader takes it
  std::shared_future<int> reindexado_;     // the rebuild of a missing index
  bool esperando_ = false;                 // for that rebuild
  std::optional<LectorDiario> lector_;
  // The choice.
  long i_ = 0;
  long fin_ = 0;      // index of the record at which it stopped
  long primera_ = 0;  // record number of the first line taken
  long ultima_ = 0;   // record number of the last line taken
  unsigned long lineas_ = 0;
  std::size_t total_ = 0;
  bool desbordada_ = false;          // too large to keep: read again
  std::vector<std::size_t> inicios_;  // where each kept entry starts
  // The data going out.
  std::size_t dados_ = 0;
  long j_ = 0;
  long jFin_ = -1;
  bool avisado_ = false;
};

}  // namespace

int ReconstruyeIndice(const std::string& rutaDiario, const std::string& rutaIndice) {
  Descriptor fdDiario(mvl::ficheros::AbreLectura(rutaDiario.c_str()));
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
  mvl::ficheros::Identidad id;
  const off_t tam = fdDiario.get() >= 0 && mvl::ficheros::IdentidadDe(fdDiario.get(), id) ? static_cast<off_t>(id.tam) : 0;
  if (notum::RehaceIndice(fdDiario.get(), tam, indice.get()) < 0 || !indice.Cierra()) return -1;
  if (!aparte.PonEnSuSitio()) {
    ErrorCreandoIndice();
    return -1;
  }
  return 0;
}

std::unique_ptr<Contestacion> ConsultaLog(const Peticion& p, const Entorno& e, Respuesta base) {
  return std::make_unique<ContestacionLog>(p, e, std::move(base));
}

}  // namespace bitasrv
