#include "service/marco.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "common/opciones/opciones.h"
#include "common/tiempos/tiempos.h"
#include "service/actividad.h"
#include "platform/archivos.h"
#include "platform/procesos.h"
#include "platform/scm.h"

namespace {

// Status values the frame reports with.
constexpr uint32_t kTipoServicio = scm::kTipoProcesoPropio | scm::kTipoProcesoCompartido;
constexpr uint32_t kControlesAceptados = scm::kAceptaParar | scm::kAceptaPausaContinuar;
constexpr uint32_t kEsperaInicialMs = 300;

IdentidadServicio g_identidad;
// Set by ArrancaServicio before the dispatcher starts any thread; read-only after.
const DefinicionServicio* g_def = nullptr;

// The status record is written by the handler (dispatcher's thread) and by the
// service main's thread; the lock also keeps each change and its report together,
// so the manager always holds the last one.  The stop event lives under it too: the
// handler signals it while the activity function may be closing it.
std::mutex g_mtxEstado;
scm::EstadoServicio g_estado;
scm::HandleEstado g_hEstado = nullptr;
int g_eventoParada = -1;  // eventfd, manual reset: written once, never read

std::atomic<void (*)()> g_gancho{nullptr};

// The worker's end, as an event the activity function can wait on beside the stop
// event.  Shared by both, so the descriptor outlives whichever is last: the worker
// may still run long after the activity function has stopped waiting.
struct FinTrabajo {
  int fd = -1;
  ~FinTrabajo() {
    if (fd >= 0) close(fd);
  }
};

std::string Acota(std::string texto) {
  if (texto.size() > kMaxTextoIdentidad) texto.resize(kMaxTextoIdentidad);
  return texto;
}

std::string DirectorioActual() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string(".");
}

// Only the fields of a status change; the record keeps the rest.
void Informa(scm::Estado estado, uint32_t codigoWin32, bool ponCodigo) {
  std::lock_guard lock(g_mtxEstado);
  g_estado.estado = estado;
  if (ponCodigo) g_estado.codigoSalidaWin32 = codigoWin32;
  g_estado.puntoControl = 0;
  g_estado.esperaIndicada = 0;
  scm::InformaEstado(g_hEstado, g_estado);
}

void InformaParado(uint32_t codigoWin32) { Informa(scm::Estado::Parado, codigoWin32, true); }

// The path of the running program as the manager must start it, with the instance
// word.  Blanks separate words in a recorded command line, so a path with blanks
// travels between double quotes; a path with a double quote cannot travel at all.
int LineaComandos(const char* instancia, std::string& linea) {
  std::string ruta = procesos::NombrePropio();
  if (ruta.empty()) return errno != 0 ? errno : ENOENT;
  if (ruta.find('"') != std::string::npos) return EINVAL;
  linea = ruta.find_first_of(" \t") != std::string::npos ? "\"" + ruta + "\"" : ruta;
  if (instancia != nullptr) linea += std::string(" ") + instancia;
  return 0;
}

// Watches a stopping service a second at a time, a dot each, up to a limit: a
// service that hangs in STOP_PENDING must not hold "remove" for ever.
void EsperaParada(const scm::Servicio& servicio) {
  using namespace mvl::tiempos;
  const auto paso = Escalado(kPasoParadaServicio);
  const auto limite = std::chrono::steady_clock::now() + std::max(Escalado(kEsperaParadaEliminar), kSueloEsperaServicio);
  printf("Parando Servicio.");
  fflush(stdout);
  std::this_thread::sleep_for(paso);
  scm::EstadoProceso e;
  int err;
  while ((err = scm::Consulta(servicio, e)) == 0 && e.estado.estado == scm::Estado::ParadaPendiente &&
         std::chrono::steady_clock::now() < limite) {
    printf(".");
    fflush(stdout);
    std::this_thread::sleep_for(paso);
  }
  bool parado = err == 0 && e.estado.estado == scm::Estado::Parado;
  printf(parado ? "\nServicio Parado.\n" : "\nNo se ha podido parar Servicio.\n");
  fflush(stdout);
}

void HiloTrabajo(std::shared_ptr<FinTrabajo> fin, void (*trabajo)()) {
  trabajo();
  uint64_t uno = 1;
  ssize_t n = write(fin->fd, &uno, sizeof uno);
  (void)n;  // an eventfd takes a write of 1 until its counter is near 2^64
}

// Starts the worker; its end becomes readable on the returned event.  Null when it
// cannot be started.
std::shared_ptr<FinTrabajo> LanzaTrabajo() {
  auto fin = std::make_shared<FinTrabajo>();
  fin->fd = eventfd(0, EFD_CLOEXEC);
  if (fin->fd < 0 || g_def == nullptr || g_def->trabajo == nullptr) return nullptr;
  try {
    std::thread(HiloTrabajo, fin, g_def->trabajo).detach();
  } catch (const std::system_error&) {
    return nullptr;
  }
  return fin;
}

// Waits for the stop event or the worker's end, whichever comes first (the stop
// event when both).  True when the stop event ended it.
bool EsperaParadaOFin(const FinTrabajo& fin) {
  int evento;
  {
    std::lock_guard lock(g_mtxEstado);
    evento = g_eventoParada;
  }
  pollfd pfd[2] = {{evento, POLLIN, 0}, {fin.fd, POLLIN, 0}};
  int r;
  while ((r = poll(pfd, 2, -1)) < 0 && errno == EINTR) {
  }
  return r > 0 && (pfd[0].revents & POLLIN) != 0;
}

}  // namespace

const IdentidadServicio& Identidad() { return g_identidad; }

std::string CarpetaDeTrabajo(const std::string& dirPrograma, const std::string& servicio, const std::string& dirBase) {
  if (plataforma::AdmiteFicherosDelPrograma(dirPrograma)) return dirPrograma;
  std::string base = dirBase;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const std::string estado = base.substr(0, base.rfind('/') + 1) + servicio;
  struct stat st {};
  return stat(estado.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? estado : dirPrograma;
}

void PreparaServicio(int argc, char** argv, const DefinicionServicio& def) {
  const bool instancia = def.nombrePorInstancia && argc >= 3;
  g_identidad.nombre = Acota(instancia ? def.nombre + std::string(argv[2]) : def.nombre);
  g_identidad.nombreVisible = Acota(instancia ? def.nombreVisible + std::string(" ") + argv[2] : def.nombreVisible);
  g_identidad.dependencias.clear();
  g_identidad.descripcion = Acota(def.descripcion);

  const std::string programa = argc >= 1 && argv[0] != nullptr ? argv[0] : "";
  const std::size_t barra = programa.rfind('/');
  if (barra != std::string::npos && barra > 0) {
    const std::string dir = CarpetaDeTrabajo(programa.substr(0, barra), g_identidad.nombre, scm::DirectorioBase());
    int r = chdir(dir.c_str());
    (void)r;  // the directory cannot be entered: the current one stays
  }
  // Kept absolute, so that the activity file is found whatever the program's path
  // looked like (a relative one names a directory seen from where it started).
  g_identidad.directorio = DirectorioActual();
}

int ArrancaServicio(int argc, char** argv, const DefinicionServicio& def) {
  const bool instalar = argc >= 2 && strcmp(argv[1], "install") == 0;
  const bool eliminar = argc >= 2 && strcmp(argv[1], "remove") == 0;
  if (!scm::LanzadoPorGestor()) {
    if (argc >= 2 && !instalar && !eliminar)
      return mvl::opciones::ErrorUso(def.nombre, std::string("unknown command ") + argv[1], kSalidaUsoServicio);
    if (argc >= 4)
      return mvl::opciones::ErrorUso(def.nombre, std::string("unexpected argument ") + argv[3], kSalidaUsoServicio);
  }
  PreparaServicio(argc, argv, def);
  const IdentidadServicio& id = g_identidad;
  if (instalar) {
    return InstalaServicio(id.nombre.c_str(), id.nombreVisible.c_str(), argc >= 3 ? argv[2] : nullptr,
                           id.dependencias.c_str(), id.descripcion.c_str()) == 1
               ? 0
               : 1;
  }
  if (eliminar) return EliminaServicio(id.nombre.c_str()) == 1 ? 0 : 1;
  EscribeActividadF("***********Inicio del Servicio(%s).***********", argc >= 1 && argv[0] != nullptr ? argv[0] : "");
  g_def = &def;
  if (scm::ArrancaDespachador(id.nombreVisible.c_str(), ServicioMain) != 0) return 0;
  // The service stopped.  Its worker may still run (a gateway's accept loop does
  // until the process ends), so nothing it uses may be destroyed under it: the
  // process ends here without running the destructors of its globals.
  fflush(nullptr);
  _exit(0);
}

int InstalaServicio(const char* nombre, const char* visible, const char* instancia, const char* dependencias,
                    const char* descripcion) {
  printf("Intentando instalar el servicio %s...\n", nombre);
  std::string linea;
  if (int err = LineaComandos(instancia, linea); err != 0) {
    printf("No se ha podido instalar el servicio. GLE:%d\n", err);
    return 0;
  }
  scm::Gestor gestor;
  if (int err = scm::AbreGestor(scm::Acceso::Total, gestor); err != 0) {
    printf("OpenSCManager ha fallado. GLE:%d\n", err);
    return 0;
  }
  scm::ConfigServicio config;
  config.nombre = nombre;
  config.nombreVisible = visible;
  config.lineaComandos = linea;
  config.arranque = scm::TipoArranque::Automatico;
  config.cuenta = scm::kCuentaSistema;
  config.tipoServicio = scm::kTipoProcesoPropio;
  config.dependencias = dependencias != nullptr ? dependencias : "";
  scm::Servicio servicio;
  if (int err = scm::Crea(gestor, config, servicio); err != 0) {
    printf("CreateService ha fallado. GLE:%d\n", err);
    return 0;
  }
  printf("Servicio Instalado\n");
  if (int err = scm::Describe(servicio, descripcion != nullptr ? descripcion : ""); err != 0)
    printf("No se ha podido modificar la descripcion del servicio. GLE:%d\n", err);
  return 1;
}

int EliminaServicio(const char* nombre) {
  printf("Intentando eliminar el servicio %s...\n", nombre);
  fflush(stdout);
  scm::Gestor gestor;
  if (int err = scm::AbreGestor(scm::Acceso::Total, gestor); err != 0) {
    printf("Ha fallado OpenSCManager. GLE:%d", err);
    return 0;
  }
  scm::Servicio servicio;
  if (int err = scm::Abre(gestor, nombre, servicio); err != 0) {
    printf("Ha fallado OpenService. GLE:%d", err);
    return 0;
  }
  scm::EstadoProceso estado;
  // A refused stop (the service does not run) is no failure of "remove".
  if (scm::EnviaControl(servicio, scm::kControlParar, estado) == 0) EsperaParada(servicio);
  if (int err = scm::Borra(servicio); err != 0) {
    printf("Ha fallado DeleteService. GLE:%d", err);
    return 0;
  }
  printf("Servicio Eliminado\n");
  return 1;
}

void ServicioMain(int argc, char** argv) {
  {
    std::lock_guard lock(g_mtxEstado);
    g_estado = scm::EstadoServicio{};
    g_estado.tipoServicio = kTipoServicio;
    g_estado.estado = scm::Estado::ArranquePendiente;
    g_estado.controlesAceptados = kControlesAceptados;
    g_estado.esperaIndicada = kEsperaInicialMs;
  }
  scm::HandleEstado h = scm::RegistraManejador(g_identidad.nombre.c_str(), ServicioHandler);
  if (h == nullptr) return;
  int evento = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  {
    std::lock_guard lock(g_mtxEstado);
    g_hEstado = h;
    g_eventoParada = evento;
  }
  if (evento < 0) {
    InformaParado(1);
    return;
  }
  // Running before the work has read its settings or started.
  Informa(scm::Estado::EnMarcha, 0, false);
  if (g_def != nullptr && g_def->leeArgumentos != nullptr) g_def->leeArgumentos(argc, argv);
  FuncionActividadServicioMorvale();
  EscribeActividad("***********Fin del Servicio (Actividad).***********");
}

void ServicioHandler(uint32_t control) {
  switch (control) {
    case scm::kControlParar: {
      std::lock_guard lock(g_mtxEstado);
      g_estado.codigoSalidaWin32 = 0;
      g_estado.estado = scm::Estado::ParadaPendiente;
      g_estado.puntoControl = 0;
      g_estado.esperaIndicada = 0;
      scm::InformaEstado(g_hEstado, g_estado);
      if (g_eventoParada >= 0) {
        uint64_t uno = 1;
        ssize_t n = write(g_eventoParada, &uno, sizeof uno);
        (void)n;  // already signalled: a full counter stays readable
      }
      break;
    }
    case scm::kControlPausar: {
      // Nominal: the work goes on while the service shows PAUSED.
      std::lock_guard lock(g_mtxEstado);
      g_estado.estado = scm::Estado::Pausado;
      scm::InformaEstado(g_hEstado, g_estado);
      break;
    }
    case scm::kControlContinuar: {
      std::lock_guard lock(g_mtxEstado);
      g_estado.estado = scm::Estado::EnMarcha;
      scm::InformaEstado(g_hEstado, g_estado);
      break;
    }
    case scm::kControlInterrogar: {
      std::lock_guard lock(g_mtxEstado);
      scm::InformaEstado(g_hEstado, g_estado);
      break;
    }
    default:
      break;
  }
}

void FuncionActividadServicioMorvale() {
  std::shared_ptr<FinTrabajo> fin = LanzaTrabajo();
  // A worker that could not start counts as one that ended at once.
  const bool parada = fin != nullptr && EsperaParadaOFin(*fin);
  fin.reset();
  if (void (*gancho)() = g_gancho.load(); gancho != nullptr) gancho();
  EscribeActividad(parada ? "Servicio parado" : "El thread ha finalizado");
  // After a stop the handler has already set STOP_PENDING.
  InformaParado(0);
  {
    std::lock_guard lock(g_mtxEstado);
    if (g_eventoParada >= 0) close(g_eventoParada);
    g_eventoParada = -1;
  }
  EscribeActividad("Fin FuncionActividadServicioMorvale");
}

void RegistraGanchoParada(void (*gancho)()) { g_gancho.store(gancho); }
