// A program of the system run as a child process for a test: its own working
// directory and environment, its standard streams in files, waits with deadlines on
// its end and on texts appearing in its files.  A child still running when the
// object goes is killed.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

class ProcesoHijo {
 public:
  // Starts `programa` with `args` (args[0] is the program's name as it sees it) in
  // `dir`, stdout and stderr to dir/stdout.txt and dir/stderr.txt.  The environment
  // is this process's, less the variables mapped to nullopt, plus the others.
  // The child starts with no signal blocked and default dispositions.
  static std::optional<ProcesoHijo> Lanza(const std::string& programa, const std::vector<std::string>& args,
                                          const std::filesystem::path& dir,
                                          const std::map<std::string, std::optional<std::string>>& entorno);

  ProcesoHijo(ProcesoHijo&& otro) noexcept;
  ProcesoHijo& operator=(ProcesoHijo&&) = delete;
  ProcesoHijo(const ProcesoHijo&) = delete;
  ProcesoHijo& operator=(const ProcesoHijo&) = delete;
  ~ProcesoHijo();

  // The exit status once it ended by itself within `plazo`; nullopt when it is still
  // running then, or when a signal ended it (see `senalFinal`).
  std::optional<int> Espera(std::chrono::milliseconds plazo);
  // The signal that ended the child, when one did.
  std::optional<int> senalFinal() const { return senalFinal_; }

  bool Senal(int sig);
  pid_t pid() const { return pid_; }

 private:
  ProcesoHijo(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool recogido_ = false;
  std::optional<int> senalFinal_;
};

// Waits until `fichero` holds `texto`, or `plazo` passes.  Woken by changes in the
// file's directory, not by a fixed pause.
bool EsperaTexto(const std::filesystem::path& fichero, const std::string& texto, std::chrono::milliseconds plazo);
