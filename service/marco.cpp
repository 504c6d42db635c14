#include "service/marco.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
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

// The stop event (manual reset: set once, never reset) and the worker's end, which
// the activity function waits on together.  Shared by the handler, the worker and
// the activity function, so it outlives whichever is last: the worker may still run
// long after the activity function has stopped waiting.
struct Eventos {
  std::mutex mtx;
  std::condition_variable cv;
  bool parada = false;
  bool finTrabajo = false;

  void Senala(bool Eventos::*cual) {
    std::lock_guard<std::mutex> lock(mtx);
    this->*cual = true;
    cv.notify_all();
  }
};

// The status record is written by the handler (dispatcher's thread) and by the
// service main's thread; the lock also keeps each change and its report together,
// so the manager always holds the last one.  The stop event lives under it too: the
// handler signals it while the activity function may be closing it.
std::mutex g_mtxEstado;
scm::EstadoServicio g_estado;
scm::HandleEstado g_hEstado = nullptr;
std::shared_ptr<Eventos> g_eventos;

std::atomic<void (*)()> g_gancho{nullptr};

std::string Acota(std::string texto) {
  if (texto.size() > kMaxTextoIdentidad) texto.resize(kMaxTextoIdentidad);
  return texto;
}

std::string DirectorioActual() {
  std::error_code ec;
  const std::filesystem::path actual = std::filesystem::current_path(ec);
  return ec ? std::string(".") : actual.string();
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

void HiloTrabajo(std::shared_ptr<Eventos> eventos, void (*trabajo)()) {
  trabajo();
  eventos->Senala(&Eventos::finTrabajo);
}

// Starts the worker; its end is signalled on `eventos`.  False when it cannot be
// started.
bool LanzaTrabajo(const std::shared_ptr<Eventos>& eventos) {
  if (eventos == nullptr || g_def == nullptr || g_def->trabajo == nullptr) return false;
  try {
    std::thread(HiloTrabajo, eventos, g_def->trabajo).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

// Waits for the stop event or the worker's end, whichever comes first (the stop
// event when both).  True when the stop event ended it.
bool EsperaParadaOFin(Eventos& eventos) {
  std::unique_lock<std::mutex> lock(eventos.mtx);
  eventos.cv.wait(lock, [&eventos] { return eventos.parada || eventos.finTrabajo; });
  return eventos.parada;
}

}  // namespace

const IdentidadServicio& Identidad() { return g_identidad; }

std::string CarpetaDeTrabajo(const std::string& dirPrograma, const std::string& servicio, const std::string& dirBase) {
  if (plataforma::AdmiteFicherosDelPrograma(dirPrograma)) return dirPrograma;
  // No database folder (Windows' manager keeps its own): the program's folder.
  if (dirBase.empty()) return dirPrograma;
  std::string base = dirBase;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const std::string estado = base.substr(0, base.rfind('/') + 1) + servicio;
  std::error_code ec;
  return std::filesystem::is_directory(estado, ec) ? estado : dirPrograma;
}

void PreparaServicio(int argc, char** argv, const DefinicionServicio& def) {
  const bool instancia = def.nombrePorInstancia && argc >= 3;
  g_identidad.nombre = Acota(instancia ? def.nombre + std::string(argv[2]) : def.nombre);
  g_identidad.nombreVisible = Acota(instancia ? def.nombreVisible + std::string(" ") + argv[2] : def.nombreVisible);
  g_identidad.dependencias.clear();
  g_identidad.descripcion = Acota(def.descripcion);

  const std::string programa = argc >= 1 && argv[0] != nullptr ? argv[0] : "";
  const std::size_t barra = programa.find_last_of(procesos::kSeparadoresRuta);
  if (barra != std::string::npos && barra > 0) {
    std::error_code ec;
    // The directory cannot be entered: the current one stays.
    std::filesystem::current_path(CarpetaDeTrabajo(programa.substr(0, barra), g_identidad.nombre, scm::DirectorioBase()), ec);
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
  std::shared_ptr<Eventos> eventos;
  try {
    eventos = std::make_shared<Eventos>();
  } catch (const std::bad_alloc&) {
  }
  {
    std::lock_guard lock(g_mtxEstado);
    g_hEstado = h;
    g_eventos = eventos;
  }
  if (eventos == nullptr) {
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
      if (g_eventos != nullptr) g_eventos->Senala(&Eventos::parada);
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
  std::shared_ptr<Eventos> eventos;
  {
    std::lock_guard lock(g_mtxEstado);
    eventos = g_eventos;
  }
  // A worker that could not start counts as one that ended at once.
  const bool parada = LanzaTrabajo(eventos) && EsperaParadaOFin(*eventos);
  if (void (*gancho)() = g_gancho.load(); gancho != nullptr) gancho();
  EscribeActividad(parada ? "Servicio parado" : "El thread ha finalizado");
  // After a stop the handler has already set STOP_PENDING.
  InformaParado(0);
  {
    std::lock_guard lock(g_mtxEstado);
    g_eventos.reset();
  }
  EscribeActividad("Fin FuncionActividadServicioMorvale");
}

void RegistraGanchoParada(void (*gancho)()) { g_gancho.store(gancho); }
