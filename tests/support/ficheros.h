// Test support: temporary folders, files, and waits bounded by a deadline.  No
// GoogleTest here: the benchmark builds on it too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace prueba {

using namespace std::chrono_literals;
using Plazo = std::chrono::milliseconds;

// A fresh folder under /tmp (the user's temporary folder on Windows), removed with its
// contents on destruction.  /tmp and not $TMPDIR: a test binds Unix sockets in it,
// whose paths must stay short.
class DirTemporal {
 public:
  DirTemporal();
  ~DirTemporal();
  DirTemporal(const DirTemporal&) = delete;
  DirTemporal& operator=(const DirTemporal&) = delete;
  const std::string& ruta() const { return ruta_; }
  std::string operator/(const std::string& nombre) const { return ruta_ + "/" + nombre; }
  void Escribe(const std::string& nombre, const std::string& contenido) const;
  std::string Lee(const std::string& nombre) const;

 private:
  std::string ruta_;
};

// "<temporary folder>/<prefijo>XXXXXX", for mkstemp.
std::string PlantillaTemporal(const std::string& prefijo);

// The whole file; empty when it cannot be read.
std::string LeeFichero(const std::string& ruta);

// The whole of a file the programs write in text mode (the level log, standard
// error, syslog's copy): as LeeFichero, with Windows' "\r\n" line ends read as "\n",
// as the C library's text mode reads them.  Byte-exact files (the journal, its index,
// the activity file) are read with LeeFichero.
std::string LeeTexto(const std::string& ruta);
// What a program wrote in text mode (its standard output, say), read as text.
std::string ComoTexto(std::string s);
void EscribeFichero(const std::string& ruta, const std::string& contenido);

// Sets the file's modification time to `segundos` since the epoch (what stat() then
// shows as st_mtime); false when it cannot be set.
bool PonFechaModificacion(const std::string& ruta, int64_t segundos);

// Looks at `cond` every few milliseconds until it holds or `plazo` passes; its last
// answer.
bool EsperaHasta(const std::function<bool()>& cond, Plazo plazo = 10s);

// Waits until the file holds `texto`.  Woken by changes in the file's folder, and
// looking again every few milliseconds besides (a folder not made yet has no watch).
bool EsperaTexto(const std::string& ruta, const std::string& texto, Plazo plazo = 10s);

// Number of times `texto` occurs in `s`, none overlapping.
int Cuenta(const std::string& s, const std::string& texto);

}  // namespace prueba
