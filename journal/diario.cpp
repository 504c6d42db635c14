// The event journal: "log.txt" and its offset index "logindex.txt".
//
// Both files stay open between lines (a line costs a lock, two stats of the names,
// one write to each file and the unlock).  Under the file lock each name is compared
// with the file held open, so a journal rotated, removed or replaced by someone
// else, or a change of working directory, reopens the pair rather than send a line
// to a stale file.  One process lock orders the threads; a file lock on the journal
// orders the processes (the log server rebuilds the index under it, and two
// gateways may share a folder).  The index is checked against the journal's tail
// whenever a file was (re)opened or a size is not the one this process left, and
// rebuilt when it does not end at the journal's last line, so it never falls behind.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>

#include "journal/notum.h"

namespace {

constexpr char kDiario[] = "log.txt";
constexpr char kIndice[] = "logindex.txt";
constexpr char kDiarioAnterior[] = "log.txt.1";
constexpr char kIndiceAnterior[] = "logindex.txt.1";
constexpr off_t kLargoRegistro = 18;
constexpr size_t kAnchoNif = 9;
constexpr size_t kAnchoAplicacion = 6;
constexpr size_t kMaxTexto = kNotumMaxLinea - 1 - kNotumCabecera;
// Another process may rotate the journal between our open and our lock; each
// retry sees a newer file, so a few are plenty.
constexpr int kMaxReaperturas = 8;

std::mutex g_mtxDiario;
std::atomic<long> g_nTamanoRotacion{0};

// Owns one descriptor; closing it also drops its file lock.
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
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int fd_;
};

char Limpio(char c) {
  auto u = static_cast<unsigned char>(c);
  return (u < 0x20 || u == 0x7F) ? '?' : c;
}

// A key field: its text up to the NUL (at most `ancho` bytes), blank-padded.
void AnadeCampo(std::string& linea, const char* campo, size_t ancho) {
  size_t n = 0;
  if (campo != nullptr) {
    for (; n < ancho && campo[n] != '\0'; ++n) linea += Limpio(campo[n]);
  }
  linea.append(ancho - n, ' ');
  linea += ' ';
}

std::string ComponeLinea(const ClaveLog* clave, const char* texto) {
  time_t ahora = time(nullptr);
  struct tm local {};
  if (localtime_r(&ahora, &local) == nullptr) std::memset(&local, 0, sizeof local);
  char fecha[32];
  size_t n = strftime(fecha, sizeof fecha, "%Y%m%d %H%M%S ", &local);
  std::string linea(fecha, n);
  AnadeCampo(linea, clave != nullptr ? clave->origen : nullptr, kAnchoNif);
  AnadeCampo(linea, clave != nullptr ? clave->destino : nullptr, kAnchoNif);
  AnadeCampo(linea, clave != nullptr ? clave->aplicacion : nullptr, kAnchoAplicacion);
  for (size_t i = 0; i < kMaxTexto && texto[i] != '\0'; ++i) linea += Limpio(texto[i]);
  linea += '\n';
  return linea;
}

bool EscribeTodo(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool LeeTodo(int fd, char* p, size_t n, off_t desde) {
  while (n > 0) {
    ssize_t r = pread(fd, p, n, desde);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
    desde += r;
  }
  return true;
}

// What the pair of files was when this process last left it: the descriptors stay
// open between lines, and the name, identity and size of each file are compared
// under the file lock with what it is now before a line is added.
struct Par {
  Fd diario;
  Fd indice;
  struct stat stDiario {};
  struct stat stIndice {};
  // Sizes as this process left the files; another writer's lines change them.
  off_t tamDiario = 0;
  off_t tamIndice = 0;

  bool abierto() const { return diario.valido() && indice.valido(); }
  void Cierra() { *this = Par(); }
};

// The process's pair, guarded by g_mtxDiario.  Made on first use, so a line from
// another file's start-up code finds it, and never destroyed, since detached threads
// may still add lines while the process exits (the kernel closes the descriptors).
Par& ParDelProceso() {
  static Par& par = *new Par();
  return par;
}

bool MismaIdentidad(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The file bearing `ruta` now is the one open as `abierto`, with its current size.
bool SigueSiendo(const char* ruta, const struct stat& abierto, off_t& tam) {
  struct stat actual {};
  if (stat(ruta, &actual) != 0 || !MismaIdentidad(abierto, actual)) return false;
  tam = actual.st_size;
  return true;
}

bool Bloquea(int fd, int operacion) {
  int rc;
  do {
    rc = flock(fd, operacion);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// The journal, open for appending and reading, locked against other processes, and
// still the file that bears the name; `st` is filled with what it is.
Fd AbreDiarioBloqueado(struct stat& st) {
  for (int i = 0; i < kMaxReaperturas; ++i) {
    Fd fd(open(kDiario, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.valido() || !Bloquea(fd.get(), LOCK_EX) || fstat(fd.get(), &st) != 0) return Fd();
    off_t tam = 0;
    if (SigueSiendo(kDiario, st, tam)) {
      st.st_size = tam;
      return fd;
    }
  }
  return Fd();
}

// True when the last index record points at the start of the journal's last line
// and that line ends the file with a line feed: every line then has its record,
// since each record is only ever added after its line.
bool IndiceAlDia(int fdDiario, off_t tamDiario, int fdIndice, off_t tamIndice) {
  if (tamDiario == 0) return tamIndice == 0;
  if (tamIndice == 0 || tamIndice % kLargoRegistro != 0) return false;
  char registro[kLargoRegistro + 1] = {};
  if (!LeeTodo(fdIndice, registro, kLargoRegistro, tamIndice - kLargoRegistro)) return false;
  off_t ultima = 0;
  for (char c : std::string(registro, kLargoRegistro)) {
    if (c < '0' || c > '9') return false;
    ultima = ultima * 10 + (c - '0');
  }
  if (ultima >= tamDiario || tamDiario - ultima > static_cast<off_t>(kNotumMaxLinea)) return false;
  off_t desde = ultima > 0 ? ultima - 1 : 0;
  std::string cola(static_cast<size_t>(tamDiario - desde), '\0');
  if (!LeeTodo(fdDiario, cola.data(), cola.size(), desde)) return false;
  if (ultima > 0 && cola.front() != '\n') return false;
  size_t saltos = 0;
  for (size_t i = (ultima > 0 ? 1 : 0); i < cola.size(); ++i) saltos += cola[i] == '\n';
  return saltos == 1 && cola.back() == '\n';
}

void AnadeRegistro(std::string& registros, off_t inicio) {
  char registro[kLargoRegistro + 1];
  snprintf(registro, sizeof registro, "%018lld", static_cast<long long>(inicio));
  registros.append(registro, kLargoRegistro);
}

// One record per line start, cutting lines the way the log server reads them
// (at most kNotumMaxLinea characters a read), so both agree on the record numbers.
// Returns the index's new size, or -1.
off_t RehaceIndice(int fdDiario, off_t tamDiario, int fdIndice) {
  if (ftruncate(fdIndice, 0) != 0) return -1;
  std::string registros;
  char bloque[65536];
  size_t largoPieza = 0;
  off_t escrito = 0;
  for (off_t pos = 0; pos < tamDiario;) {
    size_t n = static_cast<size_t>(std::min<off_t>(sizeof bloque, tamDiario - pos));
    if (!LeeTodo(fdDiario, bloque, n, pos)) return -1;
    for (size_t i = 0; i < n; ++i) {
      if (largoPieza == 0) AnadeRegistro(registros, pos + static_cast<off_t>(i));
      ++largoPieza;
      if (bloque[i] == '\n' || largoPieza == kNotumMaxLinea) largoPieza = 0;
    }
    pos += static_cast<off_t>(n);
    if (!EscribeTodo(fdIndice, registros.data(), registros.size())) return -1;
    escrito += static_cast<off_t>(registros.size());
    registros.clear();
  }
  return escrito;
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
  off_t tam = RehaceIndice(par.diario.get(), par.tamDiario, par.indice.get());
  if (tam < 0) return false;
  par.tamIndice = tam;
  return true;
}

// The pair made ready for a line, with the journal locked: reopened when a file was
// removed, rotated or replaced, or the working directory moved to other files, and
// its index verified when a file was (re)opened or another writer changed a size.
// Returns false when it could not be (then `par` is closed).  `salto` tells whether
// the journal ends in a foreign unfinished line, which the next line must not join.
bool PreparaPar(Par& par, bool& salto) {
  bool verificar = false;
  bool sigue = par.abierto() && Bloquea(par.diario.get(), LOCK_EX);
  off_t tam = 0;
  if (sigue && SigueSiendo(kDiario, par.stDiario, tam)) {
    verificar = tam != par.tamDiario;
    par.tamDiario = tam;
  } else {
    par.Cierra();
    par.diario = AbreDiarioBloqueado(par.stDiario);
    if (!par.diario.valido()) return false;
    par.tamDiario = par.stDiario.st_size;
    verificar = true;
  }
  if (par.indice.valido() && SigueSiendo(kIndice, par.stIndice, tam)) {
    verificar = verificar || tam != par.tamIndice;
    par.tamIndice = tam;
  } else {
    par.indice = Fd(open(kIndice, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!par.indice.valido() || fstat(par.indice.get(), &par.stIndice) != 0) {
      par.Cierra();
      return false;
    }
    par.tamIndice = par.stIndice.st_size;
    verificar = true;
  }
  salto = false;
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
  if (rename(kIndice, kIndiceAnterior) != 0) {
    unlink(kIndiceAnterior);
    rename(kDiario, kDiarioAnterior);
    return;
  }
  if (rename(kDiario, kDiarioAnterior) != 0) rename(kIndiceAnterior, kIndice);
}

bool DebeRotar(off_t tamDiario, size_t largoLinea) {
  long maximo = g_nTamanoRotacion.load(std::memory_order_relaxed);
  return maximo > 0 && tamDiario > 0 && tamDiario + static_cast<off_t>(largoLinea) > maximo;
}

// Appends the line and its record, one write each; on failure cuts both files back
// to where they were, so neither keeps half an event.
bool Escribe(Par& par, std::string linea, bool salto) {
  if (salto) linea.insert(0, 1, '\n');
  std::string registro;
  AnadeRegistro(registro, par.tamDiario + (salto ? 1 : 0));
  if (!EscribeTodo(par.diario.get(), linea.data(), linea.size())) {
    (void)!ftruncate(par.diario.get(), par.tamDiario);
    return false;
  }
  if (!EscribeTodo(par.indice.get(), registro.data(), registro.size())) {
    (void)!ftruncate(par.indice.get(), par.tamIndice);
    (void)!ftruncate(par.diario.get(), par.tamDiario);
    return false;
  }
  par.tamDiario += static_cast<off_t>(linea.size());
  par.tamIndice += kLargoRegistro;
  return true;
}

int EscribeLinea(std::string linea) {
  Par& par = ParDelProceso();
  bool salto = false;
  if (!PreparaPar(par, salto)) return -1;
  if (DebeRotar(par.tamDiario, linea.size())) {
    // The pair is whole here, so it is kept as it is.
    Rota();
    par.Cierra();
    if (!PreparaPar(par, salto)) return -1;
  }
  if (!Escribe(par, std::move(linea), salto)) {
    // What is on disk is unknown now: the next line starts afresh.
    par.Cierra();
    return -1;
  }
  if (!Bloquea(par.diario.get(), LOCK_UN)) par.Cierra();
  return 0;
}

// A child made by fork() would share the open journal, and so its file lock, with
// the parent: the lock would then order neither against the other.  The child drops
// the inherited pair and opens its own.  No line is half-written at the fork, since
// the fork waits for the journal's lock.
void AntesDeFork() { g_mtxDiario.lock(); }
void TrasForkPadre() { g_mtxDiario.unlock(); }
void TrasForkHijo() {
  ParDelProceso().Cierra();
  g_mtxDiario.unlock();
}

}  // namespace

int LogInsertaEntrada(const ClaveLog* clave, const char* texto) {
  if (texto == nullptr) return -1;
  static const bool forkAtendido = (ParDelProceso(), pthread_atfork(AntesDeFork, TrasForkPadre, TrasForkHijo) == 0);
  // The time is taken under the lock, so the journal's times never go backwards
  // (the log server stops a backward scan at the first line older than asked).
  std::lock_guard<std::mutex> lock(g_mtxDiario);
  int rc = EscribeLinea(ComponeLinea(clave, texto));
  // Without the fork handlers a child could inherit the pair: then none is kept.
  if (!forkAtendido) ParDelProceso().Cierra();
  return rc;
}

void LogTamanoRotacion(long bytes) { g_nTamanoRotacion.store(bytes, std::memory_order_relaxed); }
