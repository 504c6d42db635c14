// The manager's side of a running service: controls, and launching the service.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/tiempos/tiempos.h"
#include "platform/scm.h"
#include "platform/scm_interno.h"

extern char** environ;

namespace scm {

using namespace interno;
using Reloj = std::chrono::steady_clock;

namespace {

int Milisegundos(Reloj::time_point limite) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limite - Reloj::now()).count();
  return ms < 0 ? 0 : static_cast<int>(ms);
}

int RellenaDireccion(const std::string& ruta, sockaddr_un& dir) {
  dir = sockaddr_un{};
  dir.sun_family = AF_UNIX;
  if (ruta.size() >= sizeof dir.sun_path) return ENAMETOOLONG;
  memcpy(dir.sun_path, ruta.c_str(), ruta.size() + 1);
  return 0;
}

void EstadoDeRespuesta(const RespuestaControl& r, EstadoProceso& e) {
  e.estado.tipoServicio = r.tipoServicio;
  e.estado.estado = r.estado >= 1 && r.estado <= 7 ? static_cast<Estado>(r.estado) : Estado::Parado;
  e.estado.controlesAceptados = r.controlesAceptados;
  e.estado.codigoSalidaWin32 = r.codigoSalidaWin32;
  e.estado.codigoSalidaServicio = r.codigoSalidaServicio;
  e.estado.puntoControl = r.puntoControl;
  e.estado.esperaIndicada = r.esperaIndicada;
  e.pid = r.pid;
}

// One request, one answer; kServicioNoResponde when the answer does not come in time.
int Pregunta(int fd, uint32_t control, RespuestaControl& r) {
  PeticionControl p{kVersionControl, control};
  if (send(fd, &p, sizeof p, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof p)) return errno;
  pollfd pfd{fd, POLLIN, 0};
  int n;
  do n = poll(&pfd, 1, static_cast<int>(Plazo(mvl::tiempos::kEsperaControlServicio).count()));
  while (n < 0 && errno == EINTR);
  if (n == 0) return kServicioNoResponde;
  if (n < 0) return errno;
  ssize_t leidos = recv(fd, &r, sizeof r, 0);
  if (leidos < 0) return errno;
  // A service that closes without answering died while handling the control.
  if (leidos != static_cast<ssize_t>(sizeof r) || r.version != kVersionControl) return kServicioNoResponde;
  return 0;
}

}  // namespace

int EnviaControl(const Servicio& servicio, uint32_t control, EstadoProceso& estado) {
  if (int err = LeeEstado(servicio.dir, estado); err != 0) return err;
  if (estado.estado.estado == Estado::Parado) return kServicioNoActivo;
  sockaddr_un dir;
  if (int err = RellenaDireccion(Ruta(servicio.dir, kArchivoControl), dir); err != 0) return err;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  int err = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&dir), sizeof dir) != 0) {
    err = errno == ENOENT || errno == ECONNREFUSED ? kServicioNoActivo : errno;
  } else {
    RespuestaControl r{};
    err = Pregunta(fd, control, r);
    if (err == 0) {
      EstadoDeRespuesta(r, estado);
      err = r.error;
    }
  }
  close(fd);
  return err;
}

// ---------------------------------------------------------------------------------
// Launching.  The process is started through an intermediate child that starts it in
// a new session and ends at once, so the service is nobody's child and never waits
// as a zombie on its launcher.  A pipe tells the launcher the service's pid and, when
// exec fails, why.
namespace {

struct Aviso {
  int tipo;  // 1: pid of the service, 2: errno of a failed exec
  int valor;
};

std::vector<std::string> EntornoServicio(const Servicio& servicio, int fdParametros) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    if (v.rfind("MVL_SCM_", 0) != 0) env.push_back(std::move(v));
  }
  std::string base = servicio.dir.substr(0, servicio.dir.rfind('/'));
  env.push_back(std::string(kVarServicio) + "=" + servicio.nombre);
  env.push_back(std::string(kVarDirectorio) + "=" + base);
  env.push_back(std::string(kVarParametros) + "=" + std::to_string(fdParametros));
  return env;
}

std::vector<char*> Punteros(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

void EscribeAviso(int fd, int tipo, int valor) {
  Aviso a{tipo, valor};
  ssize_t n = write(fd, &a, sizeof a);
  (void)n;  // the launcher sees a missing notice as a failed start
}

// Who the service runs as: the caller, or the user of the record's account.
struct Identidad {
  bool cambiar = false;
  Usuario usuario;
};

// In the service process, before exec: only async-signal-safe calls.
[[noreturn]] void EjecutaServicio(char** argv, char** envp, int fdParametros, int fdAviso, const Identidad& id) {
  sigset_t todas;
  sigemptyset(&todas);
  sigprocmask(SIG_SETMASK, &todas, nullptr);
  // An ignored signal stays ignored across exec: the service starts with none.
  struct sigaction porDefecto {};
  porDefecto.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) sigaction(s, &porDefecto, nullptr);
  int nulo = open("/dev/null", O_RDWR);
  if (nulo >= 0) {
    for (int i = 0; i < 3; ++i) dup2(nulo, i);
    if (nulo > 2) close(nulo);
  }
  // The parameters on 3, the notice pipe on 4 (closed by a successful exec).
  dup2(fdParametros, 3);
  dup2(fdAviso, 4);
  fcntl(4, F_SETFD, FD_CLOEXEC);
  syscall(SYS_close_range, 5U, ~0U, 0U);
  // The groups first, then the group, then the user: each step needs the rights the
  // next one gives up.
  if (id.cambiar && (setgroups(id.usuario.grupos.size(), id.usuario.grupos.data()) != 0 ||
                     setgid(id.usuario.gid) != 0 || setuid(id.usuario.uid) != 0))
    EscribeAviso(4, 2, errno), _exit(127);
  if (chdir("/") != 0) EscribeAviso(4, 2, errno), _exit(127);
  execve(argv[0], argv, envp);
  EscribeAviso(4, 2, errno);
  _exit(127);
}

struct Lanzamiento {
  pid_t pid = -1;
  int err = 0;
};

Lanzamiento Lanza(char** argv, char** envp, int fdParametros, const Identidad& id) {
  int aviso[2];
  if (pipe2(aviso, O_CLOEXEC) != 0) return {-1, errno};
  // Above the low numbers the child rearranges.
  int fdP = fcntl(fdParametros, F_DUPFD_CLOEXEC, 10);
  int fdA = fcntl(aviso[1], F_DUPFD_CLOEXEC, 10);
  close(aviso[1]);
  Lanzamiento r;
  pid_t intermedio = (fdP < 0 || fdA < 0) ? -1 : fork();
  if (intermedio == 0) {
    if (setsid() < 0) EscribeAviso(fdA, 2, errno), _exit(1);
    pid_t pid = fork();
    if (pid == 0) EjecutaServicio(argv, envp, fdP, fdA, id);
    if (pid < 0) EscribeAviso(fdA, 2, errno);
    else EscribeAviso(fdA, 1, pid);
    _exit(0);
  }
  if (intermedio < 0) r.err = errno;
  if (fdP >= 0) close(fdP);
  if (fdA >= 0) close(fdA);
  if (intermedio > 0) {
    int st;
    while (waitpid(intermedio, &st, 0) < 0 && errno == EINTR) {
    }
    // Read until every copy of the pipe is closed: the exec succeeded or said why not.
    Aviso a;
    ssize_t n;
    while ((n = read(aviso[0], &a, sizeof a)) != 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n != static_cast<ssize_t>(sizeof a)) break;
      if (a.tipo == 1) r.pid = a.valor;
      else r.err = a.valor;
    }
    if (r.pid < 0 && r.err == 0) r.err = ECHILD;
  }
  close(aviso[0]);
  return r;
}

int EnviaParametros(int fd, const std::vector<std::string>& parametros) {
  std::string datos;
  for (const auto& p : parametros) datos.append(p.c_str(), p.size() + 1);
  size_t hecho = 0;
  while (hecho < datos.size()) {
    ssize_t n = send(fd, datos.data() + hecho, datos.size() - hecho, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;  // the service died first: its status tells the rest
    hecho += static_cast<size_t>(n);
  }
  return 0;
}

int AbrePidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Wakes on the writes of a service's folder (the status is replaced by a rename), or
// after 100 ms at most, so that a folder that cannot be watched is still looked at.
class Vigia {
 public:
  explicit Vigia(const std::string& dir) : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ >= 0) inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
  }
  ~Vigia() {
    if (fd_ >= 0) close(fd_);
  }
  Vigia(const Vigia&) = delete;
  Vigia& operator=(const Vigia&) = delete;

  // Also wakes when `otro` (a pidfd) becomes readable.
  void Espera(Reloj::time_point limite, int otro = -1) {
    pollfd pfd[2] = {{fd_, POLLIN, 0}, {otro, POLLIN, 0}};
    poll(pfd, 2, std::min(Milisegundos(limite), 100));
    if (fd_ >= 0 && (pfd[0].revents & POLLIN)) {
      char buf[4096];
      while (read(fd_, buf, sizeof buf) > 0) {
      }
    }
  }

 private:
  int fd_;
};

// A new check point moves the deadline: the service said it needs longer.
void Progreso(const EstadoProceso& e, uint32_t& puntoVisto, std::chrono::milliseconds plazo,
              Reloj::time_point& limite) {
  if (e.estado.puntoControl == puntoVisto) return;
  puntoVisto = e.estado.puntoControl;
  limite = Reloj::now() + std::max<std::chrono::milliseconds>(plazo, std::chrono::milliseconds(e.estado.esperaIndicada));
}

// Waits until the status written by `pid` leaves START_PENDING, the process ends, or
// the start wait runs out without progress.
int EsperaArranque(const Servicio& servicio, pid_t pid, EstadoProceso& estado) {
  Vigia vigia(servicio.dir);
  int pidfd = AbrePidfd(pid);
  auto plazo = Plazo(mvl::tiempos::kEsperaArranqueServicio);
  auto limite = Reloj::now() + plazo;
  uint32_t puntoVisto = 0;
  int err = kServicioNoResponde;
  for (;;) {
    // Alive is judged before the status is read: a status read after the end is final.
    pollfd fin{pidfd, POLLIN, 0};
    bool vivo = pidfd >= 0 && poll(&fin, 1, 0) == 0;
    EstadoProceso e;
    pid_t autor = 0;
    LeeEstado(servicio.dir, e, &autor);
    estado = e;
    if (autor == pid && e.estado.estado != Estado::ArranquePendiente) {
      err = e.estado.codigoSalidaWin32 == kProcesoAbortado && e.pid == 0 ? kProcesoAbortado : 0;
      break;
    }
    if (!vivo) {  // ended without a word past START_PENDING
      err = kProcesoAbortado;
      break;
    }
    if (autor == pid) Progreso(e, puntoVisto, plazo, limite);
    if (Reloj::now() >= limite) break;
    vigia.Espera(limite, pidfd);
  }
  if (pidfd >= 0) close(pidfd);
  return err;
}

}  // namespace

int Arranca(const Servicio& servicio, const std::vector<std::string>& parametros, EstadoProceso& estado) {
  ConfigServicio config;
  if (int err = LeeConfig(servicio, config); err != 0) return err;
  if (config.arranque == TipoArranque::Deshabilitado) return kServicioDeshabilitado;
  if (int err = LeeEstado(servicio.dir, estado); err != 0) return err;
  if (estado.estado.estado != Estado::Parado) return kServicioEnMarcha;
  size_t total = 0;
  for (const auto& p : parametros) total += p.size() + 1;
  if (total > kMaxParametros) return E2BIG;
  std::vector<std::string> partes = PartesLineaComandos(config.lineaComandos);
  if (partes.empty()) return ENOENT;
  Identidad id;
  bool existe = false;
  if (CuentaDeUsuario(config.cuenta, id.usuario, existe)) {
    if (geteuid() != 0 && geteuid() != id.usuario.uid) return EACCES;
    id.cambiar = geteuid() == 0;
  } else if (!existe) {
    return kCuentaInvalida;
  }

  // The parameters travel on a socket pair: a dead service makes the send fail
  // (MSG_NOSIGNAL) instead of raising SIGPIPE in the launcher.
  int par[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, par) != 0) return errno;
  std::vector<std::string> env = EntornoServicio(servicio, 3);
  std::vector<char*> argv = Punteros(partes), envp = Punteros(env);
  Lanzamiento l = Lanza(argv.data(), envp.data(), par[1], id);
  close(par[1]);
  if (l.err == 0) EnviaParametros(par[0], parametros);
  close(par[0]);
  if (l.err != 0) return l.err;
  return EsperaArranque(servicio, l.pid, estado);
}

int EsperaMientras(const Servicio& servicio, Estado pendiente, EstadoProceso& estado) {
  Vigia vigia(servicio.dir);
  auto plazo = Plazo(mvl::tiempos::kEsperaCambioServicio);
  auto limite = Reloj::now() + plazo;
  uint32_t puntoVisto = 0;
  for (;;) {
    if (int err = LeeEstado(servicio.dir, estado); err != 0) return err;
    if (estado.estado.estado != pendiente) return 0;
    Progreso(estado, puntoVisto, plazo, limite);
    if (Reloj::now() >= limite) return kServicioNoResponde;
    vigia.Espera(limite);
  }
}

}  // namespace scm
