// Processes: starting a hidden detached child, ending and waiting for it, the
// program's own file name and the list of running processes.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace procesos {

// Executable names carry no suffix here ("bitasrv", not "bitasrv.exe").
inline constexpr const char* kSufijoEjecutable = "";

// A child process (a process handle).  It keeps a pidfd, so ending or waiting for it
// never reaches another process that later got the same pid.  Move-only.
class Proceso {
 public:
  Proceso() = default;
  ~Proceso();
  Proceso(const Proceso&) = delete;
  Proceso& operator=(const Proceso&) = delete;
  Proceso(Proceso&& o) noexcept;
  Proceso& operator=(Proceso&& o) noexcept;

  pid_t pid() const { return pid_; }
  bool valido() const { return pid_ > 0; }

 private:
  friend int CreaOculto(const std::string&, Proceso&);
  friend int Termina(Proceso&);
  friend int Espera(Proceso&, std::chrono::milliseconds, int*);
  void Libera();
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool recogido_ = false;  // waited for: the pid may already belong to another process
  int estado_ = 0;         // the wait status, once waited for
};

// Starts `programa` without arguments as a hidden, detached child: a new session,
// standard streams on /dev/null, no descriptor of the caller but those three, the
// caller's environment and working directory.  A name without '/' is taken from the
// working directory, not from PATH.  0, or the errno value of the failed start
// (ENOENT when the file is not there).
int CreaOculto(const std::string& programa, Proceso& proceso);

// Ends the process at once (SIGKILL).  0, or ESRCH when it had already ended.
// Ending and waiting may come from two threads at once.
int Termina(Proceso& proceso);

// Waits for the end of the process, at most `plazo` (negative: without limit).
// 0 when it ended (`estado` gets the wait status), ETIMEDOUT, or an errno value.
// Waiting again after the end answers the same status.
int Espera(Proceso& proceso, std::chrono::milliseconds plazo, int* estado = nullptr);

// The program's own file name, full path ("" when it cannot be read).
std::string NombrePropio();

struct InfoProceso {
  pid_t pid;
  std::string ejecutable;  // full path, or the kernel's short command name
};

// Every running process with its executable: the link /proc/<pid>/exe, or
// /proc/<pid>/comm where the link cannot be read (another user's process).
std::vector<InfoProceso> Lista();

// The file name of a path, without its directories.
std::string NombreBase(const std::string& ruta);

}  // namespace procesos
