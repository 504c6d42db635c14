#include "common/alarma/alarma.h"

#include <sys/time.h>
#include <unistd.h>

#include "common/strutils/strutils.h"

// Windows: a descriptor that child processes do not inherit.
#ifndef O_CLOEXEC
#define O_CLOEXEC O_NOINHERIT
#endif

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace {

// Written at start-up (AlarmaInit/AlarmaSet) and read by every thread: accessed
// through atomic_ref so that a late AlarmaSet is never a data race.
AlarmaCfg m_log{0, nullptr};

// One lock for the head and the text of a line: lines of different threads never
// interleave.  The stdio stream lock alone would not cover stderr lines of
// AlarmaErr written while another thread writes to the same file.
std::mutex g_mtxLinea;

// The path of the file AlarmaInit opened, for AlarmaReabre; empty when lines go to
// stderr.  Under g_mtxLinea.
std::string g_ruta;

int NivelActual() { return std::atomic_ref<int>(m_log.nivel).load(std::memory_order_acquire); }
FILE* StreamActual() { return std::atomic_ref<FILE*>(m_log.fp).load(std::memory_order_acquire); }

void Adopta(int nivel, FILE* fp) {
  std::atomic_ref<FILE*>(m_log.fp).store(fp, std::memory_order_release);
  std::atomic_ref<int>(m_log.nivel).store(nivel, std::memory_order_release);
}

void EscribeCabecera(FILE* fp) {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  time_t secs = tv.tv_sec;
  unsigned ms = static_cast<unsigned>(tv.tv_usec / 1000);
  struct tm tmLocal {};
  if (localtime_r(&secs, &tmLocal) == nullptr) {
    std::memset(&tmLocal, 0, sizeof tmLocal);
  }
  char fecha[64];
  strftime(fecha, sizeof fecha, "%d/%m/%Y %H:%M:%S", &tmLocal);
  const char* tag = g_AlarmaFuente.exchange(nullptr);
  if (tag != nullptr) {
    fprintf(fp, "%s.%.3u [%s] ", fecha, ms, tag);
  } else {
    fprintf(fp, "%s.%.3u ", fecha, ms);
  }
}

}  // namespace

std::atomic<const char*> g_AlarmaFuente{nullptr};

AlarmaCfg* AlarmaInit(int nivel, const char* ruta) {
  if (nivel == 0) return &m_log;
  std::lock_guard<std::mutex> lock(g_mtxLinea);
  FILE* fp = StreamActual();
  if (ruta != nullptr) {
    fp = fopen(ruta, "a");
    g_ruta = fp != nullptr ? ruta : "";
  }
  if (fp == nullptr) fp = stderr;
  Adopta(nivel, fp);
  return &m_log;
}

int AlarmaReabre() {
  std::lock_guard<std::mutex> lock(g_mtxLinea);
  FILE* fp = StreamActual();
  if (g_ruta.empty() || fp == nullptr || fp == stderr) return 0;
  fflush(fp);
  FILE* nuevo = fopen(g_ruta.c_str(), "a");
  if (nuevo == nullptr) return -1;
  // The new file takes the stream's own descriptor number, so the stream, and every
  // copy of the setting that points at it, writes there from the next line on.
  const int r = dup2(fileno(nuevo), fileno(fp));
  fclose(nuevo);
  return r < 0 ? -1 : 0;
}

int AlarmaSet(const AlarmaCfg* cfg) {
  if (cfg == nullptr) return 0;
  if (cfg->nivel != 0 && cfg->fp == nullptr) return 0;
  std::lock_guard<std::mutex> lock(g_mtxLinea);
  // Another stream comes with a path this facility does not know.
  if (cfg->fp != StreamActual()) g_ruta.clear();
  Adopta(cfg->nivel, cfg->fp);
  return 1;
}

int AlarmaNivel() { return NivelActual(); }

int Alarma(int nivel, const char* formato, ...) {
  int actual = NivelActual();
  if (actual == 0 || nivel > actual) return 0;
  std::lock_guard<std::mutex> lock(g_mtxLinea);
  FILE* fp = StreamActual();
  if (fp == nullptr) return 0;  // unreachable: a level is never adopted without a stream
  EscribeCabecera(fp);
  va_list ap;
  va_start(ap, formato);
  vfprintf(fp, formato, ap);
  va_end(ap);
  return fflush(fp);
}

void AlarmaErr(int sinErrno, const char* formato, ...) {
  int err = errno;
  {
    std::lock_guard<std::mutex> lock(g_mtxLinea);
    EscribeCabecera(stderr);
    va_list ap;
    va_start(ap, formato);
    vfprintf(stderr, formato, ap);
    va_end(ap);
    fputc('\n', stderr);
    if (sinErrno == 0 && err != 0) {
      char buf[256];
      const char* texto = TextoErrno(err, buf, sizeof buf);
      fprintf(stderr, "\terrno = %d. %s\n", err, texto);
    }
    fflush(stderr);
  }
  errno = err;
}
