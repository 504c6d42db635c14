// Test support: temporary directories, files, and the real programs as child
// processes, every wait bounded by a deadline.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

namespace prueba {

using namespace std::chrono_literals;
using Plazo = std::chrono::milliseconds;

// A fresh directory under /tmp, removed with its contents on destruction.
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

std::string LeeFichero(const std::string& ruta);
void EscribeFichero(const std::string& ruta, const std::string& contenido);

// Polls `cond` every few milliseconds until it holds or `plazo` passes.
bool EsperaHasta(const std::function<bool()>& cond, Plazo plazo = 10s);

// Waits until the file holds `texto`.
bool EsperaTexto(const std::string& ruta, const std::string& texto, Plazo plazo = 10s);

// Number of times `texto` occurs in `s`.
int Cuenta(const std::string& s, const std::string& texto);

// Path of a program built into build/bin.
std::string Programa(const std::string& nombre);

// A child process.  Its stdout and stderr go to files in `dir` named
// <etiqueta>.out and <etiqueta>.err.  Killed (SIGKILL) and reaped on destruction
// if still running.
class Proceso {
 public:
  struct Opciones {
    std::string dir;                              // working directory
    std::map<std::string, std::string> entorno;   // added to (or replacing in) the environment
    std::vector<std::string> quitar;              // removed from the environment
    std::string etiqueta = "proceso";
    bool stdinNulo = true;
  };
  Proceso(const std::string& programa, const std::vector<std::string>& args, const Opciones& op);
  ~Proceso();
  Proceso(const Proceso&) = delete;
  Proceso& operator=(const Proceso&) = delete;

  pid_t pid() const { return pid_; }
  bool Vivo();
  void Senal(int sig);
  // Exit status (or 128 + signal) once ended within `plazo`; nullopt otherwise.
  std::optional<int> Espera(Plazo plazo = 10s);
  std::string Salida() const;   // what it wrote to stdout so far
  std::string Errores() const;  // what it wrote to stderr so far
  std::string RutaErrores() const { return err_; }
  // Open descriptors and threads of the running process (from /proc).
  int Descriptores() const;
  int Hilos() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> estado_;
  std::string out_, err_;
};

}  // namespace prueba
