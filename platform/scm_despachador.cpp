// The service's side: the dispatcher, the control handler and status reports.
//
// The dispatcher's thread (the one that calls ArrancaDespachador) owns the control
// socket and SIGTERM, and runs the handler; the service main runs on a thread of its
// own.  Status reports may come from any thread: one lock orders them, so the file
// always holds the last one.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "common/tiempos/tiempos.h"
#include "platform/notificasd.h"
#include "platform/scm.h"
#include "platform/scm_interno.h"

namespace scm {

using namespace interno;

struct Despachador {
  std::string nombre;
  std::string dir;
  std::string notifySocket;  // read once: the service may change its environment later
  uint64_t inicio = 0;
  std::vector<std::string> argumentos;

  int fdEscucha = -1;
  int fdSenal = -1;
  int fdDespierta = -1;
  int fdBloqueo = -1;

  std::mutex mutex;  // guards what follows, and orders the writes of the status file
  EstadoServicio estado;
  FuncionManejador manejador = nullptr;
  bool terminado = false;  // the dispatcher returned: reports are refused
  bool paradaSolicitada = false;  // SolicitaParada, taken by the dispatcher's loop
  bool mainTerminado = false;
  std::condition_variable finMain;
};

namespace {

// The dispatcher of this process.  It outlives ArrancaDespachador (a handle stays
// valid for the life of the process, and reports after the end are refused) and is
// only replaced when a later dispatcher starts.
std::mutex g_mutexDespachador;
Despachador* g_despachador = nullptr;

// With the lock held: after the end the descriptor is closed.
void Despierta(Despachador& d) {
  if (d.terminado) return;
  uint64_t uno = 1;
  ssize_t n = write(d.fdDespierta, &uno, sizeof uno);
  (void)n;  // a full counter already wakes the loop
}

std::string MensajeSystemd(const EstadoServicio& e) {
  std::string status = std::string("STATUS=") + NombreEstado(e.estado);
  switch (e.estado) {
    case Estado::EnMarcha: return "READY=1\n" + status;
    case Estado::ParadaPendiente: return "STOPPING=1\n" + status;
    case Estado::Parado:
      if (e.codigoSalidaWin32 != 0) status += " (exit code " + std::to_string(e.codigoSalidaWin32) + ")";
      return "STOPPING=1\n" + status;
    default: return status;
  }
}

// With the lock held.
int EscribeEstado(Despachador& d) {
  int err = EscribeAtomico(Ruta(d.dir, kArchivoEstado), FormateaEstado(d.estado, getpid(), d.inicio));
  sd::Notifica(d.notifySocket, MensajeSystemd(d.estado));
  return err;
}

// The start parameters from the launcher, NUL-separated, on the descriptor it names.
std::vector<std::string> LeeParametros() {
  std::vector<std::string> r;
  const char* v = getenv(kVarParametros);
  if (v == nullptr) return r;
  char* fin = nullptr;
  long fd = strtol(v, &fin, 10);
  struct stat st {};
  if (fin == v || *fin != '\0' || fd < 3 || fd > 1024 || fstat(static_cast<int>(fd), &st) != 0 ||
      !S_ISSOCK(st.st_mode))
    return r;
  std::string datos;
  char buf[4096];
  for (;;) {
    ssize_t n = read(static_cast<int>(fd), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || datos.size() + static_cast<size_t>(n) > kMaxParametros) break;
    datos.append(buf, static_cast<size_t>(n));
  }
  close(static_cast<int>(fd));
  for (size_t p = 0; p < datos.size();) {
    size_t f = datos.find('\0', p);
    if (f == std::string::npos) break;  // a cut last word is not a parameter
    r.push_back(datos.substr(p, f - p));
    p = f + 1;
  }
  return r;
}

int AbreCanal(Despachador& d) {
  std::string ruta = Ruta(d.dir, kArchivoControl);
  sockaddr_un dir{};
  dir.sun_family = AF_UNIX;
  if (ruta.size() >= sizeof dir.sun_path) return ENAMETOOLONG;
  memcpy(dir.sun_path, ruta.c_str(), ruta.size() + 1);
  // The lock is ours, so a socket file here is a dead instance's.
  unlink(ruta.c_str());
  d.fdEscucha = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (d.fdEscucha < 0) return errno;
  mode_t previa = umask(0177);  // owner only; peers are checked again by uid
  int r = bind(d.fdEscucha, reinterpret_cast<sockaddr*>(&dir), sizeof dir);
  umask(previa);
  if (r != 0 || listen(d.fdEscucha, 8) != 0) return errno;
  return 0;
}

int Prepara(Despachador& d) {
  d.fdBloqueo = open(Ruta(d.dir, kArchivoBloqueo).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (d.fdBloqueo < 0) return errno;
  if (flock(d.fdBloqueo, LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? kServicioEnMarcha : errno;
  if (int err = AbreCanal(d); err != 0) return err;
  d.fdDespierta = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (d.fdDespierta < 0) return errno;
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  d.fdSenal = signalfd(-1, &term, SFD_CLOEXEC | SFD_NONBLOCK);
  return d.fdSenal < 0 ? errno : 0;
}

void Cierra(Despachador& d) {
  for (int* fd : {&d.fdEscucha, &d.fdSenal, &d.fdDespierta}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  if (d.fdBloqueo < 0) return;
  unlink(Ruta(d.dir, kArchivoControl).c_str());
  // A service deleted while it ran disappears now that it stopped.
  if (access(Ruta(d.dir, kArchivoConfig).c_str(), F_OK) != 0) {
    unlink(Ruta(d.dir, kArchivoEstado).c_str());
    unlink(Ruta(d.dir, kArchivoBloqueo).c_str());
    rmdir(d.dir.c_str());
  }
  close(d.fdBloqueo);
  d.fdBloqueo = -1;
}

bool AceptaControles(Estado e) {
  return e != Estado::Parado && e != Estado::ArranquePendiente && e != Estado::ParadaPendiente;
}

// The answer to a control before the handler runs: 0 when it may run.
int Admite(const EstadoServicio& e, FuncionManejador manejador, uint32_t control) {
  if (manejador == nullptr || !AceptaControles(e.estado)) return kNoAceptaControles;
  switch (control) {
    case kControlParar: return (e.controlesAceptados & kAceptaParar) ? 0 : kControlInvalido;
    case kControlPausar:
    case kControlContinuar: return (e.controlesAceptados & kAceptaPausaContinuar) ? 0 : kControlInvalido;
    case kControlInterrogar: return 0;
    default: return control >= 128 && control <= 255 ? 0 : kControlInvalido;  // user-defined
  }
}

RespuestaControl Respuesta(Despachador& d, int error) {
  std::lock_guard lock(d.mutex);
  const EstadoServicio& e = d.estado;
  bool vivo = e.estado != Estado::Parado;
  return RespuestaControl{kVersionControl, error, e.tipoServicio, static_cast<uint32_t>(e.estado),
                          e.controlesAceptados, e.codigoSalidaWin32, e.codigoSalidaServicio,
                          e.puntoControl, e.esperaIndicada, vivo ? static_cast<int32_t>(getpid()) : 0};
}

// Calls the handler with no lock held: it reports its status itself.
void EjecutaControl(Despachador& d, uint32_t control, int& error) {
  FuncionManejador m;
  {
    std::lock_guard lock(d.mutex);
    m = d.manejador;
    error = Admite(d.estado, m, control);
  }
  if (error == 0) m(control);
}

// Only root and the service's own user may control it.
bool PeerAdmitido(int fd) {
  ucred cred{};
  socklen_t largo = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &largo) != 0) return false;
  return cred.uid == 0 || cred.uid == geteuid();
}

void AtiendePeticion(Despachador& d) {
  int fd = accept4(d.fdEscucha, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  int error = EACCES;
  if (PeerAdmitido(fd)) {
    pollfd pfd{fd, POLLIN, 0};
    PeticionControl p{};
    int listo = poll(&pfd, 1, static_cast<int>(mvl::tiempos::kGuardaPeticionControl.count()));
    ssize_t n = listo > 0 ? recv(fd, &p, sizeof p, MSG_DONTWAIT) : -1;
    if (n != static_cast<ssize_t>(sizeof p) || p.version != kVersionControl) {
      close(fd);
      return;
    }
    EjecutaControl(d, p.control, error);
  }
  RespuestaControl r = Respuesta(d, error);
  send(fd, &r, sizeof r, MSG_NOSIGNAL | MSG_DONTWAIT);
  close(fd);
}

// SIGTERM asks for a STOP; it waits until the service can take one.
void EntregaParadaPendiente(Despachador& d, bool& pendiente) {
  if (!pendiente) return;
  int error;
  {
    std::lock_guard lock(d.mutex);
    if (Admite(d.estado, d.manejador, kControlParar) != 0) return;
  }
  pendiente = false;
  EjecutaControl(d, kControlParar, error);
}

void Vacia(int fd, size_t tam) {
  char buf[sizeof(signalfd_siginfo)];
  while (read(fd, buf, tam) > 0) {
  }
}

void HiloMain(Despachador* d, FuncionMain main) {
  std::vector<char*> argv;
  for (auto& a : d->argumentos) argv.push_back(a.data());
  argv.push_back(nullptr);
  main(static_cast<int>(d->argumentos.size()), argv.data());
  std::lock_guard lock(d->mutex);
  d->mainTerminado = true;
  d->finMain.notify_all();
  Despierta(*d);
}

// Takes controls and SIGTERM until the service reported STOPPED; a service main that
// returns without that report is taken as stopped.
void Bucle(Despachador& d) {
  bool paradaPendiente = false;
  for (;;) {
    {
      std::lock_guard lock(d.mutex);
      if (d.estado.estado == Estado::Parado) break;
      if (d.mainTerminado) {
        d.estado.estado = Estado::Parado;
        d.estado.controlesAceptados = 0;
        d.estado.puntoControl = d.estado.esperaIndicada = 0;
        EscribeEstado(d);
        break;
      }
    }
    EntregaParadaPendiente(d, paradaPendiente);
    pollfd pfd[3] = {{d.fdEscucha, POLLIN, 0}, {d.fdSenal, POLLIN, 0}, {d.fdDespierta, POLLIN, 0}};
    if (poll(pfd, 3, -1) < 0 && errno != EINTR) break;
    if (pfd[1].revents & POLLIN) {
      Vacia(d.fdSenal, sizeof(signalfd_siginfo));
      paradaPendiente = true;
    }
    if (pfd[2].revents & POLLIN) {
      Vacia(d.fdDespierta, sizeof(uint64_t));
      std::lock_guard lock(d.mutex);
      if (std::exchange(d.paradaSolicitada, false)) paradaPendiente = true;
    }
    if (pfd[0].revents & POLLIN) AtiendePeticion(d);
  }
}

// After STOPPED the service main gets a while to finish; the process then goes on
// without it, as a process whose services all stopped does.
bool EsperaFinMain(Despachador& d) {
  std::unique_lock lock(d.mutex);
  return d.finMain.wait_for(lock, Plazo(mvl::tiempos::kEsperaFinServicioMain),
                            [&] { return d.mainTerminado; });
}

int Inicia(Despachador& d) {
  const char* nombre = getenv(kVarServicio);
  if (nombre == nullptr || *nombre == '\0') return kSinGestor;
  if (!NombreValido(nombre)) return kNombreInvalido;
  Gestor g;
  g.dir = DirectorioBase();
  Servicio s;
  if (int err = Abre(g, nombre, s); err != 0) return err;
  d.nombre = s.nombre;
  d.dir = s.dir;
  d.inicio = InicioProceso(getpid());
  if (const char* n = getenv("NOTIFY_SOCKET")) d.notifySocket = n;
  d.argumentos.push_back(d.nombre);
  for (auto& p : LeeParametros()) d.argumentos.push_back(std::move(p));
  // A child of the service (a helper it starts) was not launched by the manager.
  unsetenv(kVarServicio);
  unsetenv(kVarParametros);
  return Prepara(d);
}

}  // namespace

bool LanzadoPorGestor() {
  const char* nombre = getenv(kVarServicio);
  return nombre != nullptr && *nombre != '\0';
}

int ArrancaDespachador(const char* nombre, FuncionMain main) {
  (void)nombre;
  if (main == nullptr) return EINVAL;
  auto d = std::make_unique<Despachador>();
  if (int err = Inicia(*d); err != 0) {
    Cierra(*d);
    return err;
  }
  {
    std::lock_guard lock(g_mutexDespachador);
    if (g_despachador != nullptr) {
      std::lock_guard lockD(g_despachador->mutex);
      // One dispatcher at a time; an old one whose main may still run is kept.
      if (!g_despachador->terminado) return kServicioEnMarcha;
      if (g_despachador->mainTerminado) delete g_despachador;
    }
    g_despachador = d.get();
  }
  Despachador* dp = d.release();
  {
    std::lock_guard lock(dp->mutex);
    dp->estado.estado = Estado::ArranquePendiente;
    EscribeEstado(*dp);
  }
  // SIGTERM is taken by the signalfd: blocked here, and so in every thread the
  // service starts from its main.
  sigset_t term, previa;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &previa);
  std::thread hilo(HiloMain, dp, main);
  Bucle(*dp);
  bool termino = EsperaFinMain(*dp);
  {
    std::lock_guard lock(dp->mutex);
    dp->terminado = true;
  }
  Cierra(*dp);
  pthread_sigmask(SIG_SETMASK, &previa, nullptr);
  if (termino) hilo.join();
  else hilo.detach();
  return 0;
}

HandleEstado RegistraManejador(const char* nombre, FuncionManejador manejador, int* error) {
  (void)nombre;
  std::lock_guard lockG(g_mutexDespachador);
  Despachador* d = g_despachador;
  int err = d == nullptr ? kSinGestor : manejador == nullptr ? EINVAL : 0;
  if (err == 0) {
    std::lock_guard lock(d->mutex);
    if (d->terminado) err = kSinGestor;
    else d->manejador = manejador;
  }
  if (error != nullptr) *error = err;
  return err == 0 ? d : nullptr;
}

int InformaEstado(HandleEstado handle, const EstadoServicio& estado) {
  if (handle == nullptr) return EBADF;
  Despachador& d = *handle;
  int err;
  {
    std::lock_guard lock(d.mutex);
    if (d.terminado) return EBADF;
    d.estado = estado;
    err = EscribeEstado(d);
    Despierta(d);
  }
  return err;
}

int SolicitaParada() {
  std::lock_guard lockG(g_mutexDespachador);
  Despachador* d = g_despachador;
  if (d == nullptr) return kSinGestor;
  std::lock_guard lock(d->mutex);
  if (d->terminado) return kSinGestor;
  d->paradaSolicitada = true;
  Despierta(*d);
  return 0;
}

}  // namespace scm
