// Files that several processes share while they change: the journal and its index,
// which the gateways of a folder append to and the log server reads and rebuilds.
// Descriptors are the C library's ints on both systems.  Files are binary on both:
// a line ends in LF and an offset counts bytes, the same on Linux and Windows.  On
// Windows every file is opened sharing read, write and delete with every other
// opener, so that one process can rename or remove a file another has open (the
// journal's rotation), as on Linux.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace mvl::ficheros {

// What names a file for as long as it is open, whatever its name becomes: device and
// inode on Linux, volume serial number and file index on Windows; and its size.
struct Identidad {
  uint64_t volumen = 0;
  uint64_t indice = 0;
  int64_t tam = 0;
};

// The same file (an open descriptor keeps its number from being reused).
inline bool MismoFichero(const Identidad& a, const Identidad& b) {
  return a.volumen == b.volumen && a.indice == b.indice;
}

// For reading and appending, created when missing.  -1 (errno set) on failure.
int AbreParaAnadir(const char* ruta);
// For reading.  -1 (errno set; ENOENT when missing) on failure.
int AbreLectura(const char* ruta);
// A new file for writing; -1 with EEXIST when it exists.
int CreaNuevo(const char* ruta);
// The same as a binary stream for reading (fread, fseeko).  Null (errno set).
FILE* AbreFlujoLectura(const char* ruta);
// 0, or the errno of a close that failed (a write that never made it).
int Cierra(int fd);

// The file's lock: one holder among every process (and every descriptor) at a time.
// It never keeps anyone from reading or writing the file: on Windows, whose locks
// do, it is a byte far past any real end of the file.
enum class Cerrojo { kTomado, kOcupado, kError };
// Takes it; when another holds it, waits for it or answers kOcupado.
Cerrojo Bloquea(int fd, bool esperar);
bool Desbloquea(int fd);

// The open file's identity and size.
bool IdentidadDe(int fd, Identidad& id);
// The identity and size of the file that bears `ruta` now.
bool IdentidadDeRuta(const char* ruta, Identidad& id);

// Writes all n bytes at the file's end, going on after short writes; false when a
// write fails.
bool EscribeTodo(int fd, const char* p, std::size_t n);
// Reads at most n bytes at `desde`, going on after short reads: the bytes read, fewer
// than n when the file ends first, or -1 when a read fails.
long LeeHasta(int fd, char* p, std::size_t n, int64_t desde);
// Reads exactly n bytes at `desde`; false when the file ends first or a read fails.
inline bool LeeTodo(int fd, char* p, std::size_t n, int64_t desde) {
  return LeeHasta(fd, p, n, desde) == static_cast<long>(n);
}
// Cuts (or extends) the file to `tam` bytes.
bool Trunca(int fd, int64_t tam);

// Renames, replacing `a` when it exists, even while another process has `de` or `a`
// open (on Windows the old `a` is moved to "<a>.<pid>.<n>.borrado" and removed there,
// gone once its last holder closes it).  0, or the errno.
int Renombra(const char* de, const char* a);
// Removes the name.  0, or the errno.
int Borra(const char* ruta);

}  // namespace mvl::ficheros
