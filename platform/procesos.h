// Processes: starting a hidden detached child, ending and waiting for it, the
// program's own file name and the list of running processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace procesos {

// The suffix of program files: "bitasrv.exe" on Windows, "bitasrv" on Linux.
#ifdef _WIN32
inline constexpr const char* kSufijoEjecutable = ".exe";
#else
inline constexpr const char* kSufijoEjecutable = "";
#endif

// What separates the folders of a path: '\\' on Windows ('/' is taken there too),
// '/' on Linux.
#ifdef _WIN32
inline constexpr char kSeparadorRuta = '\\';
inline constexpr const char* kSeparadoresRuta = "\\/";
#else
inline constexpr char kSeparadorRuta = '/';
inline constexpr const char* kSeparadoresRuta = "/";
#endif

// A child process (a process handle).  It keeps a handle to the process (a pidfd on
// Linux, the process HANDLE on Windows), so ending or waiting for it never reaches
// another process that later got the same pid.  Move-only.
class Proceso {
 public:
  Proceso() = default;
  ~Proceso();
  Proceso(const Proceso&) = delete;
  Proceso& operator=(const Proceso&) = delete;
  // The handle and the wait's outcome go with the move, whatever the system.
  Proceso(Proceso&& o) noexcept
      : pid_(std::exchange(o.pid_, -1)), asa_(std::exchange(o.asa_, -1)), recogido_(o.recogido_),
        estado_(o.estado_) {}
  Proceso& operator=(Proceso&& o) noexcept {
    if (this != &o) {
      Libera();
      pid_ = std::exchange(o.pid_, -1);
      asa_ = std::exchange(o.asa_, -1);
      recogido_ = o.recogido_;
      estado_ = o.estado_;
    }
    return *this;
  }

  pid_t pid() const { return pid_; }
  bool valido() const { return pid_ > 0; }

 private:
  friend int CreaOculto(const std::string&, Proceso&);
  friend int Termina(Proceso&);
  friend int Espera(Proceso&, std::chrono::milliseconds, int*);
  void Libera();
  pid_t pid_ = -1;
  intptr_t asa_ = -1;      // the pidfd, or the HANDLE

  bool recogido_ = false;  // waited for: the pid may already belong to another process
  int estado_ = 0;         // the wait status, once waited for
};

// Starts `programa` without arguments as a hidden, detached child with the caller's
// environment and working directory, inheriting no handle.  Linux: a new session,
// standard streams on /dev/null.  Windows: CreateProcess with no console and the
// window hidden.  A name without a directory is taken from the working directory,
// not from PATH.  0, or the system's error code of the failed start (2 on both when
// the file is not there).
int CreaOculto(const std::string& programa, Proceso& proceso);

// Ends the process at once (SIGKILL; TerminateProcess with exit code 0 on Windows)
// and returns once the system has ended it (both only start the end), without
// reaping it: a thread that waits for it with Espera still gets its status.  0;
// ETIMEDOUT when it has not ended within mvl::tiempos::kEsperaFinProceso; or an
// error when it had already ended (ESRCH on Linux).  Ending and waiting may come
// from two threads at once.
int Termina(Proceso& proceso);

// Waits for the end of the process, at most `plazo` (negative: without limit).
// 0 when it ended (`estado` gets the wait status on Linux, the exit code on
// Windows), ETIMEDOUT, or the system's error code.
// Waiting again after the end answers the same status.
int Espera(Proceso& proceso, std::chrono::milliseconds plazo, int* estado = nullptr);

// The program's own file name, full path ("" when it cannot be read).
std::string NombrePropio();

// The descriptors (Windows: handles) this process holds open, and the most it may
// hold (its soft limit; -1 where the system sets none, as Windows).  -1 when they
// cannot be read.
long DescriptoresAbiertos();
long LimiteDescriptores();

struct InfoProceso {
  pid_t pid;
  std::string ejecutable;  // full path, or the kernel's short command name
};

// Every running process with its executable.  Linux: the link /proc/<pid>/exe, or
// /proc/<pid>/comm where the link cannot be read (another user's process).
// Windows: EnumProcesses and each process's module file name, or its image name
// where the module cannot be read (another user's process).
std::vector<InfoProceso> Lista();

// The file name of a path, without its directories ('\\' separates them too on
// Windows).
std::string NombreBase(const std::string& ruta);

}  // namespace procesos
