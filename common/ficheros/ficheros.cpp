// Shared files on Linux: flock for the lock, device and inode for the identity.
#include "common/ficheros/ficheros.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace mvl::ficheros {

namespace {

bool Flock(int fd, int operacion) {
  int rc;
  do {
    rc = flock(fd, operacion);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// Only the inode and the size are asked for (the device always comes).  A stat that
// reads a file's times tells Linux someone watches them, and the next write to the
// file then takes a fine-grained time and dirties the inode: the journal asks after
// its file before every group it writes, and would pay that on every append.  Where
// statx is refused (an old kernel or filter) or leaves either out, a plain stat.
bool Identifica(int dir, const char* ruta, int opciones, Identidad& id) {
  struct statx sx {};
  if (statx(dir, ruta, opciones, STATX_INO | STATX_SIZE, &sx) == 0) {
    if ((sx.stx_mask & (STATX_INO | STATX_SIZE)) == (STATX_INO | STATX_SIZE)) {
      id.volumen = static_cast<uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
      id.indice = static_cast<uint64_t>(sx.stx_ino);
      id.tam = static_cast<int64_t>(sx.stx_size);
      return true;
    }
  } else if (errno != ENOSYS && errno != EPERM) {
    return false;  // the file's own answer (missing, no access): stat would give it too
  }
  struct stat st {};
  if (fstatat(dir, ruta, &st, opciones) != 0) return false;
  id.volumen = static_cast<uint64_t>(st.st_dev);
  id.indice = static_cast<uint64_t>(st.st_ino);
  id.tam = static_cast<int64_t>(st.st_size);
  return true;
}

}  // namespace

int AbreParaAnadir(const char* ruta) { return open(ruta, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644); }

int AbreLectura(const char* ruta) { return open(ruta, O_RDONLY | O_CLOEXEC); }

int CreaNuevo(const char* ruta) { return open(ruta, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644); }

FILE* AbreFlujoLectura(const char* ruta) { return fopen(ruta, "rb"); }

int Cierra(int fd) { return fd < 0 || close(fd) == 0 ? 0 : errno; }

Cerrojo Bloquea(int fd, bool esperar) {
  if (Flock(fd, LOCK_EX | (esperar ? 0 : LOCK_NB))) return Cerrojo::kTomado;
  return errno == EWOULDBLOCK ? Cerrojo::kOcupado : Cerrojo::kError;
}

bool Desbloquea(int fd) { return Flock(fd, LOCK_UN); }

bool IdentidadDe(int fd, Identidad& id) { return Identifica(fd, "", AT_EMPTY_PATH, id); }

bool IdentidadDeRuta(const char* ruta, Identidad& id) { return Identifica(AT_FDCWD, ruta, 0, id); }

bool EscribeTodo(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

long LeeHasta(int fd, char* p, std::size_t n, int64_t desde) {
  std::size_t hecho = 0;
  while (hecho < n) {
    ssize_t r = pread(fd, p + hecho, n - hecho, static_cast<off_t>(desde + static_cast<int64_t>(hecho)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    hecho += static_cast<std::size_t>(r);
  }
  return static_cast<long>(hecho);
}

bool Trunca(int fd, int64_t tam) { return ftruncate(fd, static_cast<off_t>(tam)) == 0; }

int Renombra(const char* de, const char* a) { return rename(de, a) == 0 ? 0 : errno; }

int Borra(const char* ruta) { return unlink(ruta) == 0 ? 0 : errno; }

}  // namespace mvl::ficheros
