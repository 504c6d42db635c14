// Shared files on Windows: handles opened sharing read, write and delete, LockFileEx
// for the lock, GetFileInformationByHandle for the identity.  A descriptor is the C
// library's int over the handle (_open_osfhandle), in binary mode.
#include "common/ficheros/ficheros.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace mvl::ficheros {

namespace {

constexpr DWORD kCompartido = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Windows' locks are mandatory: a locked byte can be neither read nor written by
// another handle.  The lock is therefore taken on one byte no file of the system
// ever reaches (offset 2^62), where it only orders the processes that ask for it.
constexpr DWORD kCerrojoAlto = 0x40000000;

HANDLE Asa(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// errno for the system's code of the last failure.
void PonErrno() {
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      errno = ENOENT;
      break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      errno = EEXIST;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      errno = EACCES;
      break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      errno = ENOSPC;
      break;
    default:
      errno = EIO;
      break;
  }
}

int Abre(const char* ruta, DWORD acceso, DWORD disposicion, int modoCrt) {
  HANDLE h = CreateFileA(ruta, acceso, kCompartido, nullptr, disposicion, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    PonErrno();
    return -1;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), modoCrt | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) {
    CloseHandle(h);
    errno = EMFILE;
  }
  return fd;
}

OVERLAPPED En(int64_t desde) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(static_cast<uint64_t>(desde) & 0xFFFFFFFFu);
  o.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(desde) >> 32);
  return o;
}

void Llena(const BY_HANDLE_FILE_INFORMATION& info, Identidad& id) {
  id.volumen = info.dwVolumeSerialNumber;
  id.indice = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  id.tam = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
}

}  // namespace

int AbreParaAnadir(const char* ruta) { return Abre(ruta, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, _O_RDWR | _O_APPEND); }

int AbreLectura(const char* ruta) { return Abre(ruta, GENERIC_READ, OPEN_EXISTING, _O_RDONLY); }

int CreaNuevo(const char* ruta) { return Abre(ruta, GENERIC_WRITE, CREATE_NEW, _O_WRONLY | _O_APPEND); }

FILE* AbreFlujoLectura(const char* ruta) {
  const int fd = AbreLectura(ruta);
  if (fd < 0) return nullptr;
  FILE* fp = _fdopen(fd, "rb");
  if (fp == nullptr) _close(fd);
  return fp;
}

int Cierra(int fd) { return fd < 0 || _close(fd) == 0 ? 0 : errno; }

Cerrojo Bloquea(int fd, bool esperar) {
  OVERLAPPED o{};
  o.OffsetHigh = kCerrojoAlto;
  const DWORD opciones = LOCKFILE_EXCLUSIVE_LOCK | (esperar ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  if (LockFileEx(Asa(fd), opciones, 0, 1, 0, &o)) return Cerrojo::kTomado;
  if (GetLastError() == ERROR_LOCK_VIOLATION || GetLastError() == ERROR_IO_PENDING) return Cerrojo::kOcupado;
  PonErrno();
  return Cerrojo::kError;
}

bool Desbloquea(int fd) {
  OVERLAPPED o{};
  o.OffsetHigh = kCerrojoAlto;
  return UnlockFileEx(Asa(fd), 0, 1, 0, &o) != 0;
}

bool IdentidadDe(int fd, Identidad& id) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(Asa(fd), &info)) {
    PonErrno();
    return false;
  }
  Llena(info, id);
  return true;
}

bool IdentidadDeRuta(const char* ruta, Identidad& id) {
  // Opened for no access at all: only to ask what file the name is now.
  HANDLE h = CreateFileA(ruta, 0, kCompartido, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    PonErrno();
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(h, &info) != 0;
  if (!ok) PonErrno();
  CloseHandle(h);
  if (ok) Llena(info, id);
  return ok;
}

bool EscribeTodo(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    // An offset of all ones writes at the end of the file, whatever the handle's
    // position: an append in one call.
    OVERLAPPED o{};
    o.Offset = 0xFFFFFFFFu;
    o.OffsetHigh = 0xFFFFFFFFu;
    DWORD escritos = 0;
    const DWORD pedir = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
    if (!WriteFile(Asa(fd), p, pedir, &escritos, &o) || escritos == 0) {
      PonErrno();
      return false;
    }
    p += escritos;
    n -= escritos;
  }
  return true;
}

long LeeHasta(int fd, char* p, std::size_t n, int64_t desde) {
  std::size_t hecho = 0;
  while (hecho < n) {
    OVERLAPPED o = En(desde + static_cast<int64_t>(hecho));
    DWORD leidos = 0;
    const std::size_t falta = n - hecho;
    const DWORD pedir = falta > 0x40000000u ? 0x40000000u : static_cast<DWORD>(falta);
    if (!ReadFile(Asa(fd), p + hecho, pedir, &leidos, &o)) {
      // Reading at or past the end is the end of the file, not a failure.
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      PonErrno();
      return -1;
    }
    if (leidos == 0) break;
    hecho += leidos;
  }
  return static_cast<long>(hecho);
}

bool Trunca(int fd, int64_t tam) {
  FILE_END_OF_FILE_INFO fin{};
  fin.EndOfFile.QuadPart = tam;
  return SetFileInformationByHandle(Asa(fd), FileEndOfFileInfo, &fin, sizeof fin) != 0;
}

int Renombra(const char* de, const char* a) {
  if (MoveFileExA(de, a, MOVEFILE_REPLACE_EXISTING)) return 0;
  const DWORD err = GetLastError();
  // Windows refuses to replace a file that another process holds open (even one that
  // shares its deletion), which Linux's rename does: the old one is first moved to
  // a name of its own and removed there (gone once its last holder closes it), and
  // the name is then free.
  if ((err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION) &&
      GetFileAttributesA(a) != INVALID_FILE_ATTRIBUTES) {
    static std::atomic<unsigned> serie{0};
    const std::string aparte = std::string(a) + "." + std::to_string(GetCurrentProcessId()) + "." +
                               std::to_string(serie.fetch_add(1)) + ".borrado";
    if (MoveFileExA(a, aparte.c_str(), 0)) {
      DeleteFileA(aparte.c_str());
      if (MoveFileExA(de, a, MOVEFILE_REPLACE_EXISTING)) return 0;
    }
  }
  SetLastError(err);
  PonErrno();
  return errno;
}

int Borra(const char* ruta) {
  if (DeleteFileA(ruta)) return 0;
  PonErrno();
  return errno;
}

}  // namespace mvl::ficheros
