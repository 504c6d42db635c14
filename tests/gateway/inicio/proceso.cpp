/*
 * Starts a program as a child process with posix_spawn and watches it from the test. Lanza builds
 * argv and envp from strings, sends the child's standard streams to files in its directory, and
 * opens a pidfd so Espera can wait with a deadline before collecting the status with waitpid.
 * Espera is what marks the child as collected; until then the destructor kills and reaps it.
 * EsperaTexto rereads a file each time inotify reports a change in its directory.
 */
#include "tests/gateway/inicio/proceso.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include "tests/gateway/inicio/sitio.h"

// The parent's environment, which Entorno copies as the base of the child's.
extern char** environ;

namespace {

// Returns -1 when the pidfd cannot be opened; Espera then skips its poll and blocks in waitpid
// with no deadline.
int AbrePidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Keeps each variable of this process whose name is not a key of `cambios`, then appends the keys
// whose value is set. For example, with {MVL_DBGL: "2", HOME: nullopt}, both old entries go and
// only "MVL_DBGL=2" is added.
std::vector<std::string> Entorno(const std::map<std::string, std::optional<std::string>>& cambios) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string var(*e);
    std::string nombre = var.substr(0, var.find('='));
    if (cambios.count(nombre) == 0) env.push_back(var);
  }
  for (const auto& [nombre, valor] : cambios) {
    if (valor) env.push_back(nombre + "=" + *valor);
  }
  return env;
}

// The pointers point into `textos`, so that vector must stay alive and unchanged until posix_spawn
// returns; the final nullptr ends the list as exec requires.
std::vector<char*> Punteros(std::vector<std::string>& textos) {
  std::vector<char*> p;
  for (auto& t : textos) p.push_back(t.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

std::optional<ProcesoHijo> ProcesoHijo::Lanza(const std::string& programa, const std::vector<std::string>& args,
                                              const std::filesystem::path& dir,
                                              const std::map<std::string, std::optional<std::string>>& entorno) {
  // posix_spawn takes non-const char*, so the arguments are copied into strings this call owns.
  std::vector<std::string> argsCopia = args;
  std::vector<std::string> env = Entorno(entorno);
  std::vector<char*> argv = Punteros(argsCopia);
  std::vector<char*> envp = Punteros(env);
  std::string salida = (dir / "stdout.txt").string();
  std::string errores = (dir / "stderr.txt").string();

  posix_spawn_file_actions_t acciones;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&acciones);
  posix_spawnattr_init(&attr);
  // The child applies the file actions in the order they are added, so the directory change comes
  // before the three opens.
  posix_spawn_file_actions_addchdir_np(&acciones, dir.c_str());
  posix_spawn_file_actions_addopen(&acciones, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&acciones, STDOUT_FILENO, salida.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&acciones, STDERR_FILENO, errores.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // This test process may have blocked the stop signals for its own gateway code.
  sigset_t vacio, todas;
  sigemptyset(&vacio);
  sigfillset(&todas);
  posix_spawnattr_setsigmask(&attr, &vacio);
  posix_spawnattr_setsigdefault(&attr, &todas);
  // Without these flags posix_spawn ignores the mask and default-disposition settings above.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, programa.c_str(), &acciones, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&acciones);
  posix_spawnattr_destroy(&attr);
  // posix_spawn reports failure through its return value, not errno.
  if (rc != 0) return std::nullopt;
  return ProcesoHijo(pid, AbrePidfd(pid));
}

// The moved-from object is left with pid -1 and marked as collected, so its destructor neither
// kills nor waits.
ProcesoHijo::ProcesoHijo(ProcesoHijo&& otro) noexcept
    : pid_(std::exchange(otro.pid_, -1)),
      pidfd_(std::exchange(otro.pidfd_, -1)),
      recogido_(std::exchange(otro.recogido_, true)),
      senalFinal_(otro.senalFinal_) {}

// A child never collected through Espera is killed and reaped here, so no zombie or stray process
// outlives the object.
ProcesoHijo::~ProcesoHijo() {
  if (pid_ > 0 && !recogido_) {
    kill(pid_, SIGKILL);
    int estado = 0;
    waitpid(pid_, &estado, 0);
  }
  if (pidfd_ >= 0) close(pidfd_);
}

// Refuses once the child has been collected, since its pid may then belong to another process.
bool ProcesoHijo::Senal(int sig) { return !recogido_ && kill(pid_, sig) == 0; }

// The pidfd turns readable when the child ends. The time left is recomputed on each pass, so a
// poll interrupted by a signal (EINTR) retries with only the remaining time.
std::optional<int> ProcesoHijo::Espera(std::chrono::milliseconds plazo) {
  if (recogido_) return std::nullopt;
  if (pidfd_ >= 0) {
    pollfd p{pidfd_, POLLIN, 0};
    auto limite = std::chrono::steady_clock::now() + plazo;
    for (;;) {
      auto falta = std::chrono::duration_cast<std::chrono::milliseconds>(limite - std::chrono::steady_clock::now());
      if (falta.count() < 0) return std::nullopt;
      int r = poll(&p, 1, static_cast<int>(falta.count()));
      if (r > 0) break;
      if (r == 0) return std::nullopt;
      if (errno != EINTR) return std::nullopt;
    }
  }
  int estado = 0;
  pid_t r;
  // Once the pidfd is readable this waitpid does not block; it is retried when a signal interrupts
  // it.
  do {
    r = waitpid(pid_, &estado, 0);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return std::nullopt;
  recogido_ = true;
  // An end by signal is kept in senalFinal_ and answered with nullopt, so a caller cannot confuse
  // it with an exit status.
  if (WIFSIGNALED(estado)) {
    senalFinal_ = WTERMSIG(estado);
    return std::nullopt;
  }
  return WEXITSTATUS(estado);
}

bool EsperaTexto(const std::filesystem::path& fichero, const std::string& texto, std::chrono::milliseconds plazo) {
  // The descriptor is non-blocking, so the drain loop below stops when no event is left instead of
  // blocking.
  int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (in < 0) return false;
  // The directory is watched rather than the file, so the file's creation and its replacement by a
  // rename are seen as well.
  inotify_add_watch(in, fichero.parent_path().c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO);
  auto limite = std::chrono::steady_clock::now() + plazo;
  bool hallado = false;
  for (;;) {
    // Looked at after the watch is set, so no change can slip between the two.
    if (sitio::Lee(fichero).find(texto) != std::string::npos) {
      hallado = true;
      break;
    }
    auto falta = std::chrono::duration_cast<std::chrono::milliseconds>(limite - std::chrono::steady_clock::now());
    if (falta.count() <= 0) break;
    pollfd p{in, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(falta.count())) > 0) {
      char eventos[4096];
      // Only the wake-up matters: the events are discarded until read fails with no data, and the
      // file is read again on the next pass.
      while (read(in, eventos, sizeof eventos) > 0) {
      }
    }
  }
  close(in);
  return hallado;
}
