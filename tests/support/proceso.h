// Test support: the real programs as child processes, every wait bounded by a
// deadline.  No GoogleTest here: the benchmark builds on it too.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

#include "common/senales/senales.h"
#include "tests/support/ficheros.h"

// Windows has no SIGKILL: Proceso::Senal takes its number to end a child at once.
#ifndef SIGKILL
#define SIGKILL 9
#endif

namespace prueba {

// The exit status a parent sees of a program that ends with -1 (return -1 from main):
// its low eight bits on Linux, the whole 32-bit code on Windows.
#ifdef _WIN32
inline constexpr int kSalidaMenosUno = -1;
#else
inline constexpr int kSalidaMenosUno = 255;
#endif

// Path of a program built into build/bin.
std::string Programa(const std::string& nombre);

// Path of a tool another package installs (promtool, haproxy): the first of `rutas`
// that can be run, or "" when none.
std::string Herramienta(std::initializer_list<const char*> rutas);
// True under CI (MVL_CI set, as .ci/run sets it), which installs every tool the
// tests run: a test whose tool is missing fails there rather than being skipped.
bool EnCi();

// A child process.  It starts as from a shell: no signal blocked, every signal at
// its default action, standard input from /dev/null (NUL; or a file), standard
// output and error to <etiqueta>.out and <etiqueta>.err in its working folder.
// Killed (SIGKILL) and reaped on destruction if still running.
class Proceso {
 public:
  struct Opciones {
    std::string dir;                              // working folder; empty: this process's
    std::map<std::string, std::string> entorno;   // added to (or replacing in) the environment
    std::vector<std::string> quitar;              // removed from the environment
    std::string etiqueta = "proceso";
    std::string nombre;                           // argv[0]; empty: the program's path
    std::string entrada;                          // standard input from this file, when not empty
    bool erroresEnSalida = false;                 // standard error into <etiqueta>.out too, in
                                                  // the order written
    long limiteDescriptores = 0;                  // RLIMIT_NOFILE of the child, when not 0 ...
    bool soloLimiteBlando = false;                // ... the soft limit alone (a lowered hard
                                                  // limit cannot be raised again)
    bool sinSigxfsz = false;                      // SIGXFSZ ignored: a write past a file size
                                                  // limit (prlimit) fails with EFBIG instead
                                                  // of ending the child
    bool consolaPropia = false;                   // Windows: a console of its own (hidden),
                                                  // where Senal(SIGINT) is its Ctrl-C; Linux
                                                  // takes signals without one
  };
  Proceso(const std::string& programa, const std::vector<std::string>& args, const Opciones& op);
  // A function of this program run in a child of its own (a fork, no exec), with
  // this process's folder, environment, signals and standard streams; what it returns
  // is the child's exit status.  Standard output is flushed before the fork, so that
  // nothing buffered comes out twice.  Windows has no fork: there the child is the
  // test program run again for the current test (see proceso_win.cpp), so a test
  // makes one, at its start, as EnProcesoPropio does.
  explicit Proceso(const std::function<int()>& cuerpo);
  ~Proceso();
  Proceso(const Proceso&) = delete;
  Proceso& operator=(const Proceso&) = delete;

  pid_t pid() const { return pid_; }
  bool Vivo();
  // Sends `sig` while the child runs; false when it has ended.  On Windows only
  // SIGKILL, the system's reload and reopen signals (mvl::senales) and, to a child
  // with a console of its own, SIGINT (a Ctrl-C in that console) can be sent; a
  // console's close (SIGTERM there) cannot be made without a window to close.
  bool Senal(int sig);
  // Exit status (or 128 + signal) once ended within `plazo`; nullopt otherwise.
  std::optional<int> Espera(Plazo plazo = 10s);
  // The signal that ended the child, when one did.
  std::optional<int> SenalFinal() const { return senal_; }
  std::string Salida() const;   // what it wrote to stdout so far
  std::string Errores() const;  // what it wrote to stderr so far
  const std::string& RutaSalida() const { return out_; }
  const std::string& RutaErrores() const { return err_; }
  // Open descriptors (handles on Windows) and threads of the running process.
  int Descriptores() const;
  int Hilos() const;

 private:
  pid_t pid_ = -1;
#ifdef _WIN32
  void* asa_ = nullptr;  // the process handle
#endif
  std::optional<int> estado_;
  std::optional<int> senal_;
  std::string out_, err_;
};

// True while `pid` runs: a process that has ended but was not reaped yet (a service
// whose parent is init, say) does not.
bool Vivo(pid_t pid);

// A program run to its end.
struct Resultado {
  int estado = -1;      // exit status (or 128 + signal); -1 when it did not end in time
  std::string salida;   // standard output (with standard error when the options say so)
  std::string errores;  // standard error
};

// Runs `programa` and waits at most `plazo` for its end; one still running then is
// killed.
Resultado Ejecuta(const std::string& programa, const std::vector<std::string>& args, const Proceso::Opciones& op,
                  Plazo plazo = 30s);

}  // namespace prueba
