// The event journal: "log.txt" and its offset index "logindex.txt".
//
// Both files are opened per event, so a journal rotated, removed or replaced by
// someone else, or a change of working directory, never sends a line to a stale
// file.  One process lock orders the threads; a file lock on the journal orders
// the processes (the log server only reads, but two gateways may share a folder).
// Before each line the index is checked against the journal's tail and rebuilt when
// it does not end at the journal's last line, so it never falls behind.
#include <fcntl.h>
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

off_t Tamano(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? st.st_size : -1;
}

bool MismoFichero(int fd, const char* ruta) {
  struct stat abierto {}, actual {};
  return fstat(fd, &abierto) == 0 && stat(ruta, &actual) == 0 && abierto.st_dev == actual.st_dev &&
         abierto.st_ino == actual.st_ino;
}

// The journal, open for appending and reading, locked against other processes, and
// still the file that bears the name.
Fd AbreDiarioBloqueado() {
  for (int i = 0; i < kMaxReaperturas; ++i) {
    Fd fd(open(kDiario, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.valido()) return Fd();
    int rc;
    do {
      rc = flock(fd.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return Fd();
    if (MismoFichero(fd.get(), kDiario)) return fd;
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
bool RehaceIndice(int fdDiario, off_t tamDiario, int fdIndice) {
  if (ftruncate(fdIndice, 0) != 0) return false;
  std::string registros;
  char bloque[65536];
  size_t largoPieza = 0;
  for (off_t pos = 0; pos < tamDiario;) {
    size_t n = static_cast<size_t>(std::min<off_t>(sizeof bloque, tamDiario - pos));
    if (!LeeTodo(fdDiario, bloque, n, pos)) return false;
    for (size_t i = 0; i < n; ++i) {
      if (largoPieza == 0) AnadeRegistro(registros, pos + static_cast<off_t>(i));
      ++largoPieza;
      if (bloque[i] == '\n' || largoPieza == kNotumMaxLinea) largoPieza = 0;
    }
    pos += static_cast<off_t>(n);
    if (!EscribeTodo(fdIndice, registros.data(), registros.size())) return false;
    registros.clear();
  }
  return true;
}

Fd AbreIndiceAlDia(int fdDiario, off_t tamDiario) {
  Fd fd(open(kIndice, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valido()) return Fd();
  off_t tamIndice = Tamano(fd.get());
  if (tamIndice < 0) return Fd();
  if (!IndiceAlDia(fdDiario, tamDiario, fd.get(), tamIndice) && !RehaceIndice(fdDiario, tamDiario, fd.get())) {
    return Fd();
  }
  return fd;
}

bool TerminaEnSalto(int fdDiario, off_t tamDiario) {
  if (tamDiario == 0) return true;
  char ultimo = '\0';
  return LeeTodo(fdDiario, &ultimo, 1, tamDiario - 1) && ultimo == '\n';
}

// The pair moves aside together; an index that could not move must not be left
// beside a journal it does not describe.
void Rota() {
  rename(kDiario, kDiarioAnterior);
  if (rename(kIndice, kIndiceAnterior) != 0) unlink(kIndiceAnterior);
}

bool DebeRotar(off_t tamDiario, size_t largoLinea) {
  long maximo = g_nTamanoRotacion.load(std::memory_order_relaxed);
  return maximo > 0 && tamDiario > 0 && tamDiario + static_cast<off_t>(largoLinea) > maximo;
}

// Appends the line and its record; on failure cuts both files back to where they
// were, so neither keeps half an event.
int Escribe(int fdDiario, off_t tamDiario, int fdIndice, std::string linea) {
  off_t tamIndice = Tamano(fdIndice);
  if (tamIndice < 0) return -1;
  // A foreign unfinished last line gets its line feed, or ours would join it.
  bool salto = !TerminaEnSalto(fdDiario, tamDiario);
  if (salto) linea.insert(0, 1, '\n');
  off_t inicio = tamDiario + (salto ? 1 : 0);
  std::string registro;
  AnadeRegistro(registro, inicio);
  if (!EscribeTodo(fdDiario, linea.data(), linea.size())) {
    (void)!ftruncate(fdDiario, tamDiario);
    return -1;
  }
  if (!EscribeTodo(fdIndice, registro.data(), registro.size())) {
    (void)!ftruncate(fdIndice, tamIndice);
    (void)!ftruncate(fdDiario, tamDiario);
    return -1;
  }
  return 0;
}

}  // namespace

int LogInsertaEntrada(const ClaveLog* clave, const char* texto) {
  if (texto == nullptr) return -1;
  // The time is taken under the lock, so the journal's times never go backwards
  // (the log server stops a backward scan at the first line older than asked).
  std::lock_guard<std::mutex> lock(g_mtxDiario);
  std::string linea = ComponeLinea(clave, texto);
  Fd diario = AbreDiarioBloqueado();
  if (!diario.valido()) return -1;
  off_t tam = Tamano(diario.get());
  if (tam < 0) return -1;
  if (DebeRotar(tam, linea.size())) {
    // The old pair is made whole before it is kept.
    if (!AbreIndiceAlDia(diario.get(), tam).valido()) return -1;
    Rota();
    Fd nuevo = AbreDiarioBloqueado();
    if (!nuevo.valido()) return -1;
    diario = std::move(nuevo);
    tam = Tamano(diario.get());
    if (tam < 0) return -1;
  }
  Fd indice = AbreIndiceAlDia(diario.get(), tam);
  if (!indice.valido()) return -1;
  return Escribe(diario.get(), tam, indice.get(), std::move(linea));
}

void LogTamanoRotacion(long bytes) { g_nTamanoRotacion.store(bytes, std::memory_order_relaxed); }
