// The event journal: "log.txt" and its offset index "logindex.txt".
//
// Group commit.  A caller queues its line and waits; one caller at a time, the
// leader, takes every line queued at that moment and writes them with one write to
// each file, then hands the lead to the first caller still waiting.  Each caller
// returns once its own line is written, so one that closes a socket or ends the
// process right after knows its line is in the file.  An event loop does not wait
// while another thread writes (its other calls would wait with it): its group is
// queued and the thread writing then writes it too, and tells the loop once it is
// in the file; the lead never passes to such a caller, which is not there to take
// it.  A thread has one line in flight at a time, so its lines keep their order; a
// line is written whole.  The time of a line is taken when it is queued, under the
// queue's lock, so the journal's times never go backwards (the log server stops a
// backward scan at the first line older than asked).
//
// The pair stays open between lines, and so does the file lock on the journal that
// orders this process against the others sharing the folder (another gateway, the
// log server when it rebuilds a missing index): it is kept while lines keep coming,
// and let go by a keeper thread once the journal has been quiet for kQuietud, or
// by the leader after kMaxTenencia of continuous use, so a waiting process gets its
// turn; once another process was found holding it, it is let go after every group
// for a while, as two busy writers then need.  While the lock is held no other
// writer can add, rotate or reindex, so a line costs one stat of the journal's name
// and the two writes.  That stat compares the name with the journal held open: a
// change of working directory, or a journal removed, replaced or grown by a program
// that ignores the lock, reopens the pair or checks the index before the line goes
// out.  Whenever the lock is taken again (anything may have changed meanwhile) both
// names are compared with the files held open, and the index is checked against
// the journal's tail when a file was (re)opened or a size is not the one this
// process left, and rebuilt when it does not end at the journal's last line, so it
// never falls behind.  The index alone is the journal's: a program that changes it
// holds the journal's lock, as the log server does, and is then followed at once.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/alarma/control.h"
#include "common/ficheros/ficheros.h"
#include "common/senales/senales.h"
#include "journal/formato.h"
#include "journal/indice.h"
#include "journal/notum.h"

namespace {

using Reloj = std::chrono::steady_clock;
using namespace std::chrono_literals;

using diario::kDiario;
using diario::kDiarioAnterior;
using diario::kIndice;
using diario::kIndiceAnterior;
using mvl::ficheros::EscribeTodo;
using mvl::ficheros::Identidad;
using mvl::ficheros::LeeTodo;
constexpr off_t kLargoRegistro = diario::kLargoRegistro;
// Another process may rotate the journal between our open and our lock; each
// retry sees a newer file, so a few are plenty.
constexpr int kMaxReaperturas = 8;

// The file lock is let go after this long without a line: what another process
// waiting for it (the log server rebuilding an index) waits at most when this one
// is idle.  Shorter would take and drop the lock around each line of a gateway
// that journals a few calls a second.
constexpr auto kQuietud = 10ms;
// ... and after this long of continuous use, with a pause of kCesion before it is
// taken again (an unlock wakes a waiting process, which needs a moment to take the
// lock before this one does): the longest a waiting process waits for a journal
// in constant use, at the cost of one pause a second to the leader.
constexpr auto kMaxTenencia = 1s;
constexpr auto kCesion = 1ms;
// Once another process was found holding the lock, it is let go after every group
// until this long has passed without meeting it again.
constexpr auto kVentanaContencion = 1s;

std::atomic<long> g_nTamanoRotacion{0};
// Set by LogReabre: the pair is opened again by its names before the next group.
std::atomic<bool> g_bReabrir{false};

// Owns one descriptor; closing it also drops its file lock, unless another
// descriptor (a forked child's copy) still refers to the same open file.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Cierra(); }
  Fd(Fd&& otro) noexcept : fd_(std::exchange(otro.fd_, -1)) {}
  Fd& operator=(Fd&& otro) noexcept {
    if (this != &otro) {
      Cierra();
      fd_ = std::exchange(otro.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valido() const { return fd_ >= 0; }

 private:
  void Cierra() {
    mvl::ficheros::Cierra(fd_);
    fd_ = -1;
  }
  int fd_;
};

// A key field: its text up to the NUL, at most `ancho` bytes.
std::string_view Campo(const char* campo, size_t ancho) { return {campo, strnlen(campo, ancho)}; }

// The whole line but its date and time, which are stamped when it is queued.  Control
// bytes become '?' (common/alarma/control.h), so one event is always one line; the
// layout adds only blanks, so the rule runs over all of the line but its line feed.
std::string ComponeLinea(const ClaveLog* clave, const char* texto) {
  diario::Campos c;
  if (clave != nullptr) {
    c.origen = Campo(clave->origen, diario::kAnchoEntidad);
    c.destino = Campo(clave->destino, diario::kAnchoEntidad);
    c.aplicacion = Campo(clave->aplicacion, diario::kAnchoAplicacion);
  }
  c.texto = std::string_view(texto, strnlen(texto, diario::kMaxTexto));
  std::string linea = diario::Compone(c);
  QuitaControles(linea.data(), linea.size() - 1);
  return linea;
}

// What the pair of files was when this process last left it: the descriptors stay
// open between lines, and the name, identity and size of each file are compared
// with what it is now before a line is added.
struct Par {
  Fd diario;
  Fd indice;
  Identidad idDiario;
  Identidad idIndice;
  // Sizes as this process left the files; another writer's lines change them.
  off_t tamDiario = 0;
  off_t tamIndice = 0;
  // The journal's file lock is ours, taken at `tomado`.
  bool bloqueado = false;
  Reloj::time_point tomado{};
  // Until then the lock is let go after every group: another process wants it.
  Reloj::time_point contencionHasta{};

  bool abierto() const { return diario.valido() && indice.valido(); }
  void Cierra() {
    Reloj::time_point contencion = contencionHasta;
    *this = Par();
    contencionHasta = contencion;
  }
};

// The file bearing `ruta` now is the one open as `abierto`, with its current size.
// The open descriptor keeps the file's number from being reused, so an equal
// identity is the same file.
bool SigueSiendo(const char* ruta, const Identidad& abierto, off_t& tam) {
  Identidad actual;
  if (!mvl::ficheros::IdentidadDeRuta(ruta, actual) || !mvl::ficheros::MismoFichero(abierto, actual)) return false;
  tam = static_cast<off_t>(actual.tam);
  return true;
}

// Takes the journal's lock, noting when another process held it.
bool TomaCerrojo(Par& par) {
  using mvl::ficheros::Cerrojo;
  const int fd = par.diario.get();
  const Cerrojo c = mvl::ficheros::Bloquea(fd, false);
  if (c != Cerrojo::kTomado) {
    if (c != Cerrojo::kOcupado || mvl::ficheros::Bloquea(fd, true) != Cerrojo::kTomado) return false;
    par.contencionHasta = Reloj::now() + kVentanaContencion;
  }
  par.bloqueado = true;
  par.tomado = Reloj::now();
  return true;
}

// Lets the lock go, keeping the pair open; a failure closes it (which lets go too).
void SueltaCerrojo(Par& par) {
  if (!par.bloqueado) return;
  if (mvl::ficheros::Desbloquea(par.diario.get())) {
    par.bloqueado = false;
  } else {
    par.Cierra();
  }
}

// Opens the journal for appending and reading, locked against other processes and
// still the file that bears the name; fills its identity and size.
bool AbreDiario(Par& par) {
  for (int i = 0; i < kMaxReaperturas; ++i) {
    par.diario = Fd(mvl::ficheros::AbreParaAnadir(kDiario));
    if (!par.diario.valido() || !TomaCerrojo(par) || !mvl::ficheros::IdentidadDe(par.diario.get(), par.idDiario)) break;
    if (SigueSiendo(kDiario, par.idDiario, par.tamDiario)) return true;
    par.bloqueado = false;  // closing the stale journal lets its lock go
  }
  par.Cierra();
  return false;
}

// True when the last index record points at the start of the journal's last line
// and that line ends the file with a line feed: every line then has its record,
// since each record is only ever added after its line.
bool IndiceAlDia(int fdDiario, off_t tamDiario, int fdIndice, off_t tamIndice) {
  if (tamDiario == 0) return tamIndice == 0;
  if (tamIndice == 0 || tamIndice % kLargoRegistro != 0) return false;
  char registro[kLargoRegistro];
  if (!LeeTodo(fdIndice, registro, kLargoRegistro, tamIndice - kLargoRegistro)) return false;
  const std::optional<off_t> leida = diario::LeeRegistro(std::string_view(registro, kLargoRegistro));
  if (!leida) return false;
  const off_t ultima = *leida;
  if (ultima >= tamDiario || tamDiario - ultima > static_cast<off_t>(diario::kMaxLinea)) return false;
  off_t desde = ultima > 0 ? ultima - 1 : 0;
  std::string cola(static_cast<size_t>(tamDiario - desde), '\0');
  if (!LeeTodo(fdDiario, cola.data(), cola.size(), desde)) return false;
  if (ultima > 0 && cola.front() != '\n') return false;
  size_t saltos = 0;
  for (size_t i = (ultima > 0 ? 1 : 0); i < cola.size(); ++i) saltos += cola[i] == '\n';
  return saltos == 1 && cola.back() == '\n';
}

bool TerminaEnSalto(int fdDiario, off_t tamDiario) {
  if (tamDiario == 0) return true;
  char ultimo = '\0';
  return LeeTodo(fdDiario, &ultimo, 1, tamDiario - 1) && ultimo == '\n';
}

// Checks the index against the journal's tail and rebuilds it when it does not end
// at the journal's last line; then `par` holds both true sizes.
bool VerificaIndice(Par& par) {
  if (IndiceAlDia(par.diario.get(), par.tamDiario, par.indice.get(), par.tamIndice)) return true;
  off_t tam = notum::RehaceIndice(par.diario.get(), par.tamDiario, par.indice.get());
  if (tam < 0) return false;
  par.tamIndice = tam;
  return true;
}

// The pair made ready for a group, with the journal locked.  While the lock has been
// ours since the last check, only the journal's name and size are looked at, and
// nothing more is done when both are as this process left them.  Otherwise (the
// lock taken again, or the journal changed) the pair is reopened when a file was
// removed, rotated or replaced or the working directory moved to other files, and
// its index verified when a file was (re)opened or a size is not the one this
// process left.  Returns false when it could not be (then `par` is closed).
// `salto` tells whether the journal ends in a foreign unfinished line, which the
// next line must not join.
bool PreparaPar(Par& par, bool& salto) {
  salto = false;
  const bool completo = !par.bloqueado;
  bool verificar = false;
  off_t tam = 0;
  bool sigue = par.abierto() && (par.bloqueado || TomaCerrojo(par));
  if (sigue && SigueSiendo(kDiario, par.idDiario, tam)) {
    if (!completo && tam == par.tamDiario) return true;
    verificar = tam != par.tamDiario;
    par.tamDiario = tam;
  } else {
    par.Cierra();
    if (!AbreDiario(par)) return false;
    verificar = true;
  }
  if (par.indice.valido() && SigueSiendo(kIndice, par.idIndice, tam)) {
    verificar = verificar || tam != par.tamIndice;
    par.tamIndice = tam;
  } else {
    par.indice = Fd(mvl::ficheros::AbreParaAnadir(kIndice));
    if (!par.indice.valido() || !mvl::ficheros::IdentidadDe(par.indice.get(), par.idIndice)) {
      par.Cierra();
      return false;
    }
    par.tamIndice = static_cast<off_t>(par.idIndice.tam);
    verificar = true;
  }
  if (!verificar) return true;  // both files end where this process left them
  if (!VerificaIndice(par)) {
    par.Cierra();
    return false;
  }
  salto = !TerminaEnSalto(par.diario.get(), par.tamDiario);
  return true;
}

// The pair moves aside together while the old journal is still locked: the index
// first, so that another process opening the journal's name meanwhile finds the
// old, locked journal and waits, and never rebuilds the old index for a new
// journal.  An index that could not move must not be left beside a journal it does
// not describe; a journal that could not move gets its index back.
void Rota() {
  using mvl::ficheros::Renombra;
  if (Renombra(kIndice, kIndiceAnterior) != 0) {
    mvl::ficheros::Borra(kIndiceAnterior);
    Renombra(kDiario, kDiarioAnterior);
    return;
  }
  if (Renombra(kDiario, kDiarioAnterior) != 0) Renombra(kIndiceAnterior, kIndice);
}

bool DebeRotar(off_t tamDiario, size_t largoLinea) {
  long maximo = g_nTamanoRotacion.load(std::memory_order_relaxed);
  return maximo > 0 && tamDiario > 0 && tamDiario + static_cast<off_t>(largoLinea) > maximo;
}

// Appends lines and their records, one write to each file; on failure cuts both
// files back to where they were, so neither keeps part of an event.
// errno tells why a write failed.
bool Escribe(Par& par, const std::string& lineas, const std::string& registros) {
  using mvl::ficheros::Trunca;
  if (!EscribeTodo(par.diario.get(), lineas.data(), lineas.size())) {
    const int e = errno;
    Trunca(par.diario.get(), par.tamDiario);
    errno = e;
    return false;
  }
  if (!EscribeTodo(par.indice.get(), registros.data(), registros.size())) {
    const int e = errno;
    Trunca(par.indice.get(), par.tamIndice);
    Trunca(par.diario.get(), par.tamDiario);
    errno = e;
    return false;
  }
  par.tamDiario += static_cast<off_t>(lineas.size());
  par.tamIndice += static_cast<off_t>(registros.size());
  return true;
}

// One caller's line, on its caller's stack until the caller returns.  The leader
// tells its caller the outcome under the line's own lock, so the caller, which needs
// that lock to leave its wait, cannot return (and take the line off its stack)
// before the leader is done with it.
struct Pendiente {
  enum class Estado { Espera, Lider, Hecha };
  // One caller's lines, in order; they go out together, in one group.
  std::vector<std::string> lineas;
  int rc = -1;
  int err = 0;                     // with rc -1: the system's error code of the failure
  Pendiente* siguiente = nullptr;  // the queue's next line
  std::mutex mtx;
  std::condition_variable cv;
  Estado estado = Estado::Espera;  // under `mtx`
  // Set for a caller that did not wait: told of the result on the writing thread,
  // which then frees the entry (it was made on the heap for that).
  std::function<void(int rc, int err)> hecho;

  void Avisa(Estado nuevo) {
    std::lock_guard<std::mutex> lock(mtx);
    estado = nuevo;
    cv.notify_one();
  }
  Estado Espera() {
    std::unique_lock<std::mutex> lock(mtx);
    cv.wait(lock, [this] { return estado != Estado::Espera; });
    return estado;
  }
};

// What the journal's writing costs: lines written and the writes to "log.txt" that
// carried them.
struct Cuentas {
  long lineas = 0;
  long escrituras = 0;
  long fallidas = 0;
};

// Writes a group of lines (the callers' lines in queue order): in one write to each
// file, or in two when a line must rotate the journal first, exactly at the line
// where it would have rotated had each line been written alone.  Sets each caller's
// result and adds to `cuentas` what it wrote.
void EscribeGrupo(Par& par, Pendiente* grupo, Cuentas& cuentas) {
  if (g_bReabrir.exchange(false)) par.Cierra();
  if (par.bloqueado && Reloj::now() - par.tomado >= kMaxTenencia) {
    SueltaCerrojo(par);
    std::this_thread::sleep_for(kCesion);
  }
  bool salto = false;
  int err = 0;  // why the pair is not ready, when it is not
  // The pair made ready; the system's error code kept when it could not be.
  auto prepara = [&] {
    errno = 0;
    const bool listo = PreparaPar(par, salto);
    if (!listo) err = errno != 0 ? errno : EIO;
    return listo;
  };
  bool listo = prepara();
  std::string lineas;
  std::string registros;
  // Writes what is gathered.  What is on disk is unknown after a failure: the next
  // group starts afresh.
  auto escribe = [&] {
    if (listo && !lineas.empty()) {
      errno = 0;
      listo = Escribe(par, lineas, registros);
      if (listo) {
        ++cuentas.escrituras;
      } else {
        err = errno != 0 ? errno : EIO;
        par.Cierra();
      }
    }
    lineas.clear();
    registros.clear();
  };
  Pendiente* desde = grupo;  // the first caller not yet given its result
  // Gives the callers from `desde` up to `hasta` the result of the last write.
  auto responde = [&](Pendiente* hasta) {
    for (; desde != hasta; desde = desde->siguiente) {
      desde->rc = listo ? 0 : -1;
      desde->err = listo ? 0 : err;
      (listo ? cuentas.lineas : cuentas.fallidas) += static_cast<long>(desde->lineas.size());
    }
  };
  for (Pendiente* p = grupo; p != nullptr && listo; p = p->siguiente) {
    for (const std::string& linea : p->lineas) {
      if (DebeRotar(par.tamDiario + static_cast<off_t>(lineas.size()), linea.size())) {
        escribe();
        responde(p);
        if (!listo) break;
        // The pair is whole here, so it is kept as it is.
        Rota();
        par.Cierra();
        listo = prepara();
        if (!listo) break;
      }
      if (salto) lineas += '\n';
      salto = false;
      diario::AnadeRegistro(registros, par.tamDiario + static_cast<off_t>(lineas.size()));
      lineas += linea;
    }
  }
  escribe();
  responde(nullptr);
}

// The journal of this process: the queue of lines, the pair, and the keeper of the
// file lock.
struct Diario {
  std::mutex mtx;
  std::condition_variable cvLibre;  // the fork handler, waiting for no leader
  std::condition_variable cvVigia;  // the keeper, waiting for the lock to be idle
  Pendiente* primera = nullptr;     // lines queued, not yet taken by a leader
  Pendiente* ultima = nullptr;
  bool escribiendo = false;         // a leader holds `par`
  // The leader's; the keeper's too, under `mtx`, while no leader writes.
  Par par;
  // Under `mtx`: whether the lock was kept after the last group, and when that ended.
  bool cerrojoRetenido = false;
  Reloj::time_point ultimoUso{};
  // The lock may be kept between groups only with a keeper to let it go: not in a
  // child made by fork() (threads started there are unsafe until it execs), nor
  // without the fork handlers, nor when the keeper could not be started.
  bool permiteRetener = true;
  bool vigiaEnMarcha = false;
  Cuentas cuentas;
  long enEspera = 0;  // callers whose line is not written yet
  // The date and time text of the last second stamped.
  time_t segundo = -1;
  char fecha[diario::kAnchoSello + 1] = {};
  // The journal this one replaced in a forked child, kept reachable.
  Diario* anterior = nullptr;

  void Encola(Pendiente* p) {
    if (ultima != nullptr) {
      ultima->siguiente = p;
    } else {
      primera = p;
    }
    ultima = p;
  }
  // Every line queued now, as a list; the queue is left empty.
  Pendiente* TomaCola() {
    Pendiente* grupo = primera;
    primera = ultima = nullptr;
    return grupo;
  }
};

Diario*& DiarioPtr() {
  static Diario* diario = new Diario();
  return diario;
}

// Made on first use, so a line from another file's start-up code finds it, and never
// destroyed, since detached threads may still add lines while the process exits.
Diario& DiarioDelProceso() { return *DiarioPtr(); }

void SellaFecha(Diario& d, std::string& linea) {
  time_t ahora = time(nullptr);
  if (ahora != d.segundo) {
    struct tm local {};
    if (localtime_r(&ahora, &local) == nullptr) std::memset(&local, 0, sizeof local);
    if (strftime(d.fecha, sizeof d.fecha, "%Y%m%d %H%M%S ", &local) != diario::kAnchoSello) {
      std::memcpy(d.fecha, "00000000 000000 ", diario::kAnchoSello);
    }
    d.segundo = ahora;
  }
  std::memcpy(linea.data() + diario::kFecha, d.fecha, diario::kAnchoSello);
}

// Lets the file lock go once the journal has been quiet for kQuietud.
void Vigia(Diario* d) {
  std::unique_lock<std::mutex> lock(d->mtx);
  for (;;) {
    if (!d->cerrojoRetenido) {
      d->cvVigia.wait(lock);
      continue;
    }
    const auto ahora = Reloj::now();
    const auto limite = d->ultimoUso + kQuietud;
    if (d->escribiendo || ahora < limite) {
      d->cvVigia.wait_until(lock, d->escribiendo ? ahora + kQuietud : limite);
      continue;
    }
    SueltaCerrojo(d->par);
    d->cerrojoRetenido = false;
  }
}

// Starts the keeper with every signal blocked: a program that takes its signals on
// a thread of its own (sigwait) blocks them in the threads it starts, and a thread of
// this library, started at any time, must never be the one a signal lands on.
bool LanzaVigia(Diario& d) {
  return mvl::senales::LanzaSinSenales([&d] { Vigia(&d); });
}

// After a group, under `mtx`: keeps the lock for the next group when allowed, with
// the keeper watching it, or lets it go now.
void DecideCerrojo(Diario& d) {
  Par& par = d.par;
  bool retener = par.bloqueado && d.permiteRetener && Reloj::now() >= par.contencionHasta;
  if (retener && !d.vigiaEnMarcha) {
    d.vigiaEnMarcha = LanzaVigia(d);
    d.permiteRetener = retener = d.vigiaEnMarcha;
  }
  if (!retener) SueltaCerrojo(par);
  const bool avisar = retener && !d.cerrojoRetenido;
  d.cerrojoRetenido = retener;
  d.ultimoUso = Reloj::now();
  if (avisar) d.cvVigia.notify_one();
}

// A child made by fork() shares the open journal, and so its file lock, with the
// parent: the lock would then order neither against the other.  The child drops the
// inherited pair (closing its copies, which leaves the parent's lock alone) and
// starts a journal of its own.  No line is half-written at the fork, since the fork
// waits until no leader writes.
void AntesDeFork() {
  Diario& d = DiarioDelProceso();
  std::unique_lock<std::mutex> lock(d.mtx);
  d.cvLibre.wait(lock, [&d] { return !d.escribiendo; });
  lock.release();  // held across the fork
}
void TrasForkPadre() { DiarioDelProceso().mtx.unlock(); }
void TrasForkHijo() {
  Diario*& d = DiarioPtr();
  // Its lock, queue and condition variables belong to threads that do not exist here.
  d->par.Cierra();
  auto* nuevo = new Diario();
  nuevo->permiteRetener = false;
  nuevo->anterior = d;
  d = nuevo;
}

// The lead's end, with `mtx` held (and let go here): the file lock kept or let go,
// then the first line queued meanwhile leads the next group.  Its caller waits: one
// that does not is written by the leader before it gets here (Lidera).
void CedeTurno(Diario& d, std::unique_lock<std::mutex>& lock) {
  DecideCerrojo(d);
  Pendiente* siguiente = d.primera;
  d.escribiendo = siguiente != nullptr;
  if (siguiente == nullptr) d.cvLibre.notify_all();
  lock.unlock();
  if (siguiente != nullptr) siguiente->Avisa(Pendiente::Estado::Lider);
}

// Whether this process has its fork handlers (registered with the first line).
bool ForkAtendido() {
  static const bool atendido =
      (DiarioDelProceso(), mvl::senales::AtiendeFork(AntesDeFork, TrasForkPadre, TrasForkHijo));
  return atendido;
}

// Each caller of a written group gets its result, but `propia` (the leader's own,
// which reads it itself): a waiting caller is woken, one that did not wait is told
// through `hecho` and its entry freed.
void Notifica(Pendiente* grupo, const Pendiente* propia) {
  for (Pendiente* p = grupo; p != nullptr;) {
    Pendiente* otra = p->siguiente;  // read first: once told, a caller may return
    if (p == propia) {
    } else if (p->hecho) {
      const std::unique_ptr<Pendiente> suelta(p);
      suelta->hecho(suelta->rc, suelta->err);
    } else {
      p->Avisa(Pendiente::Estado::Hecha);
    }
    p = otra;
  }
}

// The leader's work, with `mtx` held and the lead taken: every line queued now, its
// own (`propia`, may be null) among them, goes out as one group, and so on while the
// next in the queue is a caller that did not wait, who cannot take the lead; then the
// lead passes as CedeTurno says.  Returns with `mtx` let go.
void Lidera(Diario& d, std::unique_lock<std::mutex>& lock, const Pendiente* propia) {
  for (;;) {
    Pendiente* grupo = d.TomaCola();
    long largoGrupo = 0;
    for (const Pendiente* p = grupo; p != nullptr; p = p->siguiente) ++largoGrupo;
    lock.unlock();
    Cuentas escritas;
    EscribeGrupo(d.par, grupo, escritas);
    if (!ForkAtendido()) d.par.Cierra();

    lock.lock();
    d.cuentas.lineas += escritas.lineas;
    d.cuentas.escrituras += escritas.escrituras;
    d.cuentas.fallidas += escritas.fallidas;
    d.enEspera -= largoGrupo;
    const bool sigue = d.primera != nullptr && d.primera->hecho;
    if (sigue) {
      lock.unlock();  // still the lead: nobody else writes meanwhile
    } else {
      CedeTurno(d, lock);
    }
    // The group is this leader's own list, which no one else reaches any more.
    Notifica(grupo, propia);
    if (!sigue) return;
    propia = nullptr;
    lock.lock();
  }
}

}  // namespace

namespace {

// A caller's result, with errno set to why its lines could not be written.
int Resultado(const Pendiente& propia) {
  if (propia.rc != 0) errno = propia.err;
  return propia.rc;
}

// Queues the caller's lines as one entry under `mtx` (held, with the time stamped);
// true when the caller leads and must write them now.
bool Encola(Diario& d, Pendiente& propia) {
  // Without the fork handlers a child could inherit the pair: then none is kept.
  if (!ForkAtendido()) d.permiteRetener = false;
  for (std::string& linea : propia.lineas) SellaFecha(d, linea);
  d.Encola(&propia);
  ++d.enEspera;
  return !d.escribiendo;
}

// Queues the caller's lines as one entry and returns once they are written.
int InsertaLineas(Pendiente& propia) {
  ForkAtendido();
  Diario& d = DiarioDelProceso();
  std::unique_lock<std::mutex> lock(d.mtx);
  if (!Encola(d, propia)) {
    lock.unlock();
    if (propia.Espera() == Pendiente::Estado::Hecha) return Resultado(propia);
    lock.lock();
  }
  d.escribiendo = true;
  Lidera(d, lock, &propia);
  return Resultado(propia);
}

// The same for a caller that does not wait while another thread writes: 1 when its
// lines were queued behind that writer, who calls `hecho` once they are written.
int InsertaLineasSinEspera(std::unique_ptr<Pendiente> propia) {
  ForkAtendido();
  Diario& d = DiarioDelProceso();
  std::unique_lock<std::mutex> lock(d.mtx);
  if (!Encola(d, *propia)) {
    propia.release();  // the writer's now, and freed once told
    return 1;
  }
  d.escribiendo = true;
  Lidera(d, lock, propia.get());
  return Resultado(*propia);
}

}  // namespace

int LogInsertaEntrada(const ClaveLog* clave, const char* texto) {
  return LogInsertaEntradas(clave, &texto, 1);
}

namespace {

// Composes `n` lines into `p`, the i-th under claveDe(i).  False (errno EINVAL) when
// there are none or a text is null.
template <typename ClaveDe>
bool Compone(const char* const* textos, int n, ClaveDe claveDe, Pendiente& p) {
  errno = EINVAL;
  if (textos == nullptr || n <= 0) return false;
  p.lineas.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    if (textos[i] == nullptr) return false;
    p.lineas.push_back(ComponeLinea(claveDe(i), textos[i]));
  }
  return true;
}

// Composes `n` lines, the i-th under claveDe(i), and queues them as one entry.
template <typename ClaveDe>
int InsertaTextos(const char* const* textos, int n, ClaveDe claveDe) {
  Pendiente propia;
  if (!Compone(textos, n, claveDe, propia)) return -1;
  return InsertaLineas(propia);
}

}  // namespace

int LogInsertaEntradas(const ClaveLog* clave, const char* const* textos, int n) {
  return InsertaTextos(textos, n, [clave](int) { return clave; });
}

int LogInsertaGrupo(const ClaveLog* const* claves, const char* const* textos, int n) {
  if (claves == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return InsertaTextos(textos, n, [claves](int i) { return claves[i]; });
}

int LogInsertaGrupoSinEspera(const ClaveLog* const* claves, const char* const* textos, int n,
                             std::function<void(int rc, int err)> hecho) {
  if (claves == nullptr || !hecho) {
    errno = EINVAL;
    return -1;
  }
  auto propia = std::make_unique<Pendiente>();
  if (!Compone(textos, n, [claves](int i) { return claves[i]; }, *propia)) return -1;
  propia->hecho = std::move(hecho);
  return InsertaLineasSinEspera(std::move(propia));
}

int LogReabre() {
  g_bReabrir.store(true);
  Diario& d = DiarioDelProceso();
  std::unique_lock<std::mutex> lock(d.mtx);
  // A leader writing now, or the one after it, opens the pair again itself.
  if (d.escribiendo) return 0;
  d.escribiendo = true;  // the lead, so that no group starts meanwhile
  lock.unlock();
  bool listo = true;
  if (g_bReabrir.exchange(false)) {
    d.par.Cierra();
    bool salto = false;
    listo = PreparaPar(d.par, salto);
  }
  lock.lock();
  // Lines of a caller that did not wait, queued meanwhile, are this thread's to write.
  if (d.primera != nullptr && d.primera->hecho) {
    Lidera(d, lock, nullptr);
  } else {
    CedeTurno(d, lock);
  }
  return listo ? 0 : -1;
}

void LogTamanoRotacion(long bytes) { g_nTamanoRotacion.store(bytes, std::memory_order_relaxed); }

NotumCifras LogCifras() {
  Diario& d = DiarioDelProceso();
  std::lock_guard<std::mutex> lock(d.mtx);
  return {d.cuentas.lineas, d.cuentas.escrituras, d.enEspera, d.cuentas.fallidas};
}
