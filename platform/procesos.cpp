/*
 * Children are started with posix_spawn and tracked by a pidfd opened from their pid. Termina
 * signals that pidfd and polls it; Espera polls it and then reaps the child with waitpid. Where no
 * pidfd could be opened, the pid itself is signalled and waited for. recogido_ and estado_ record
 * the reap with release/acquire atomics, so a later Espera answers the same status and Termina
 * stops using a pid that may be reused. The rest reads /proc for the own executable, the open
 * descriptors and the process list.
 */
#include "platform/procesos.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include "common/tiempos/tiempos.h"

extern char** environ;

namespace procesos {

namespace {

constexpr const char* kBorrado = " (deleted)";

std::string LeeEnlace(const std::string& ruta) {
  char buf[4096];
  // readlink writes no NUL and may cut a long target; a failure or an empty result gives "".
  ssize_t n = readlink(ruta.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string r(buf, static_cast<size_t>(n));
  // A program file replaced while it runs still names the program.
  size_t lb = strlen(kBorrado);
  // The size check keeps a path that is nothing but the suffix.
  if (r.size() > lb && r.compare(r.size() - lb, lb, kBorrado) == 0) r.resize(r.size() - lb);
  return r;
}

std::string LeeComm(pid_t pid) {
  std::string ruta = "/proc/" + std::to_string(pid) + "/comm";
  int fd = open(ruta.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[64];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return "";
  std::string r(buf, static_cast<size_t>(n));
  // The kernel ends comm with a newline, which is dropped.
  if (!r.empty() && r.back() == '\n') r.pop_back();
  return r;
}

}  // namespace

Proceso::~Proceso() { Libera(); }

// A child never waited for stays a zombie until this process ends, as an unclosed
// handle keeps a Windows process object.
void Proceso::Libera() {
  if (asa_ >= 0) close(static_cast<int>(asa_));
  asa_ = -1;
  pid_ = -1;
  recogido_ = false;
  estado_ = 0;
}

int CreaOculto(const std::string& programa, Proceso& proceso) {
  // Reset first, so that on every failure the caller holds an invalid Proceso; the move assignment
  // releases any earlier handle.
  proceso = Proceso{};
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t acciones;
  if (int err = posix_spawnattr_init(&attr); err != 0) return err;
  if (int err = posix_spawn_file_actions_init(&acciones); err != 0) {
    posix_spawnattr_destroy(&attr);
    return err;
  }
  // The child starts with default signal handling and nothing blocked, whatever the
  // service that starts it did with its own signals.
  sigset_t vacio, todas;
  sigemptyset(&vacio);
  sigfillset(&todas);
  posix_spawnattr_setsigmask(&attr, &vacio);
  posix_spawnattr_setsigdefault(&attr, &todas);
  // SETSID puts the child in a new session, away from the service's terminal and process group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  for (int fd = 0; fd < 3; ++fd)
    posix_spawn_file_actions_addopen(&acciones, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // A glibc extension that closes every descriptor from 3 up in the child.
  posix_spawn_file_actions_addclosefrom_np(&acciones, 3);
  // posix_spawn, not posix_spawnp: a bare name is a file of the working directory.
  std::string ruta = programa.find('/') == std::string::npos ? "./" + programa : programa;
  // argv[0] is the name as given, not the "./" path.
  char* argv[] = {const_cast<char*>(programa.c_str()), nullptr};
  pid_t pid = -1;
  int err = posix_spawn(&pid, ruta.c_str(), &acciones, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&acciones);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return err;
  proceso.pid_ = pid;
  // On a kernel without pidfd_open this yields -1, and the pid alone is used from then on.
  proceso.asa_ = syscall(SYS_pidfd_open, pid, 0);
  return 0;
}

int Termina(Proceso& proceso) {
  if (!proceso.valido()) return ESRCH;
  if (proceso.asa_ >= 0) {
    if (syscall(SYS_pidfd_send_signal, proceso.asa_, SIGKILL, nullptr, 0) != 0) return errno;
    // The pidfd reads ready once the process has ended, reaped or not.
    pollfd pfd{static_cast<int>(proceso.asa_), POLLIN, 0};
    const int ms = static_cast<int>(mvl::tiempos::kEsperaFinProceso.count());
    int n;
    do n = poll(&pfd, 1, ms);
    while (n < 0 && errno == EINTR);
    if (n < 0) return errno;
    return n == 0 ? ETIMEDOUT : 0;
  }
  // Without a pidfd (an old kernel) the pid is used, but never once it was waited for.
  if (__atomic_load_n(&proceso.recogido_, __ATOMIC_ACQUIRE)) return ESRCH;
  return kill(proceso.pid_, SIGKILL) == 0 ? 0 : errno;
}

int Espera(Proceso& proceso, std::chrono::milliseconds plazo, int* estado) {
  if (!proceso.valido()) return ECHILD;
  if (__atomic_load_n(&proceso.recogido_, __ATOMIC_ACQUIRE)) {
    if (estado != nullptr) *estado = proceso.estado_;
    return 0;
  }
  if (proceso.asa_ >= 0) {
    pollfd pfd{static_cast<int>(proceso.asa_), POLLIN, 0};
    // Capped at 2^30 ms so the cast to int cannot overflow; for example 5000 stays 5000, and a
    // negative deadline becomes -1, no limit.
    int ms = plazo.count() < 0 ? -1 : static_cast<int>(std::min<long long>(plazo.count(), 1LL << 30));
    int n;
    do n = poll(&pfd, 1, ms);
    while (n < 0 && errno == EINTR);
    if (n < 0) return errno;
    // Ready means the child has ended, so the blocking waitpid below returns at once.
    if (n == 0) return ETIMEDOUT;
  } else if (plazo.count() >= 0) {
    // No pidfd: look every 10 ms until the deadline.
    auto limite = std::chrono::steady_clock::now() + plazo;
    for (;;) {
      int st;
      pid_t r = waitpid(proceso.pid_, &st, WNOHANG);
      if (r == proceso.pid_) {
        proceso.estado_ = st;
        __atomic_store_n(&proceso.recogido_, true, __ATOMIC_RELEASE);
        if (estado != nullptr) *estado = st;
        return 0;
      }
      // r == 0 means it still runs; a negative r is an error such as ECHILD.
      if (r < 0) return errno;
      if (std::chrono::steady_clock::now() >= limite) return ETIMEDOUT;
      usleep(10000);
    }
  }
  int st = 0;
  pid_t r;
  do r = waitpid(proceso.pid_, &st, 0);
  while (r < 0 && errno == EINTR);
  if (r < 0) return errno;
  proceso.estado_ = st;
  __atomic_store_n(&proceso.recogido_, true, __ATOMIC_RELEASE);
  if (estado != nullptr) *estado = st;
  return 0;
}

std::string NombrePropio() { return LeeEnlace("/proc/self/exe"); }

long DescriptoresAbiertos() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  long n = 0;
  while (dirent* de = readdir(d)) {
    if (de->d_name[0] != '.') ++n;
  }
  closedir(d);
  // "." and ".." are skipped above; the descriptor opendir holds is listed too, hence the minus
  // one.
  return n - 1;  // the listing's own descriptor
}

long LimiteDescriptores() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return -1;
  return static_cast<long>(r.rlim_cur);
}

std::vector<InfoProceso> Lista() {
  std::vector<InfoProceso> lista;
  DIR* d = opendir("/proc");
  if (d == nullptr) return lista;
  while (dirent* de = readdir(d)) {
    char* fin = nullptr;
    long pid = strtol(de->d_name, &fin, 10);
    // Only names made wholly of digits with a positive value are processes; "self" or "meminfo"
    // stop at once.
    if (fin == de->d_name || *fin != '\0' || pid <= 0) continue;
    std::string exe = LeeEnlace("/proc/" + std::string(de->d_name) + "/exe");
    if (exe.empty()) exe = LeeComm(static_cast<pid_t>(pid));
    if (exe.empty()) continue;  // ended meanwhile
    lista.push_back({static_cast<pid_t>(pid), std::move(exe)});
  }
  closedir(d);
  return lista;
}

std::string NombreBase(const std::string& ruta) {
  size_t p = ruta.rfind('/');
  // A path ending in '/' gives "".
  return p == std::string::npos ? ruta : ruta.substr(p + 1);
}

}  // namespace procesos
