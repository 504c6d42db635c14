// The service control manager: the operations of Windows' own (OpenSCManager,
// CreateService, ControlService, StartServiceCtrlDispatcher, SetServiceStatus, ...)
// as both service programs and the log server use them.  On Windows they are the
// real manager (scm_win.cpp); on Linux a manager of our own stands in, described
// below.
//
// Linux: a directory (MVL_SCM_DIR, default /var/lib/morvale/scm) is the service database.
// Each installed service owns one folder named after it:
//
//   <dir>/<name>/servicio   the installed record (written by whoever installs it)
//   <dir>/<name>/estado     the current status (written by the running service)
//   <dir>/<name>/control    Unix socket on which the running service takes controls
//   <dir>/<name>/bloqueo    held by the running service: one instance per name
//
// Every file is replaced whole (temporary file + rename), so a reader never sees
// half a record however many processes write.
//
// Error codes: 0 is success.  Conditions that belong to the service manager keep the
// numbers an operator knows from Windows (kServicioNoExiste = 1060, ...); failures
// of the system underneath are errno values (ENOENT, EACCES, ...), all below 1000.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace scm {

// --- error codes -------------------------------------------------------------------
inline constexpr int kOk = 0;
inline constexpr int kServicioNoResponde = 1053;       // control not answered in time
inline constexpr int kControlInvalido = 1052;          // control not accepted now
inline constexpr int kServicioEnMarcha = 1056;         // already running
inline constexpr int kCuentaInvalida = 1057;           // unknown account
inline constexpr int kServicioDeshabilitado = 1058;
inline constexpr int kServicioNoExiste = 1060;
inline constexpr int kNoAceptaControles = 1061;        // start or stop pending, stopped
inline constexpr int kServicioNoActivo = 1062;
inline constexpr int kSinGestor = 1063;                // not launched by the manager
inline constexpr int kProcesoAbortado = 1067;          // the process died unreported
inline constexpr int kMarcadoParaBorrar = 1072;        // deleted, still running
inline constexpr int kServicioExiste = 1073;
inline constexpr int kNombreInvalido = 123;            // the name could escape the database

// Text for one of the codes above or an errno value.
std::string TextoError(int codigo);

// --- records -----------------------------------------------------------------------
// Numbers as Windows has them, so status records read the same on both systems.
enum class Estado : uint32_t {
  Parado = 1,
  ArranquePendiente = 2,
  ParadaPendiente = 3,
  EnMarcha = 4,
  ContinuacionPendiente = 5,
  PausaPendiente = 6,
  Pausado = 7,
};
const char* NombreEstado(Estado e);

enum Control : uint32_t {
  kControlParar = 1,
  kControlPausar = 2,
  kControlContinuar = 3,
  kControlInterrogar = 4,
};

// Bits of controlesAceptados.
inline constexpr uint32_t kAceptaParar = 0x1;
inline constexpr uint32_t kAceptaPausaContinuar = 0x2;

inline constexpr uint32_t kTipoProcesoPropio = 0x10;
inline constexpr uint32_t kTipoProcesoCompartido = 0x20;

enum class TipoArranque : uint32_t { Automatico = 2, Manual = 3, Deshabilitado = 4 };

// The account that stands for the system itself: the service runs as whoever starts it
// (root at a site).  Any other account names a user of the system (the package's
// "morvale"), whom the manager runs the service as when root starts it.
inline constexpr const char* kCuentaSistema = "LocalSystem";

// What a running service reports (SERVICE_STATUS).
struct EstadoServicio {
  uint32_t tipoServicio = kTipoProcesoPropio;
  Estado estado = Estado::Parado;
  uint32_t controlesAceptados = 0;
  uint32_t codigoSalidaWin32 = 0;
  uint32_t codigoSalidaServicio = 0;
  uint32_t puntoControl = 0;
  uint32_t esperaIndicada = 0;  // ms
};

// A status as the manager shows it: the report and the process that made it.
struct EstadoProceso {
  EstadoServicio estado;
  pid_t pid = 0;  // 0 when no process runs
};

// The installed record.
struct ConfigServicio {
  std::string nombre;
  std::string nombreVisible;
  std::string descripcion;
  std::string lineaComandos;  // program path and words, blank-separated, "" groups
  TipoArranque arranque = TipoArranque::Manual;
  std::string cuenta = kCuentaSistema;
  uint32_t tipoServicio = kTipoProcesoPropio;
  std::string dependencias;
};

// 1 when `nombre` may name a service: 1 to 256 characters of letters, digits, '_',
// '-' and '.', not starting with '.', without "..".  Names come from command lines
// and become file names, so nothing else is allowed.
int NombreValido(const std::string& nombre);

// --- the manager -------------------------------------------------------------------
enum class Acceso { Lectura, Total };

// A handle of the manager or of a service (SC_HANDLE) on Windows, closed with the
// record that holds it; Linux has none (its records name folders).  Move-only.
class AsaScm {
 public:
  AsaScm() = default;
  explicit AsaScm(void* p) : p_(p) {}
  ~AsaScm();
  AsaScm(const AsaScm&) = delete;
  AsaScm& operator=(const AsaScm&) = delete;
  AsaScm(AsaScm&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  AsaScm& operator=(AsaScm&& o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  void* get() const { return p_; }

 private:
  void* p_ = nullptr;
};

// An open manager: the database directory (Linux) or its handle (Windows).
struct Gestor {
  std::string dir;
  AsaScm asa;
};

// An open service.
struct Servicio {
  std::string dir;     // the service's folder (Linux)
  std::string nombre;
  AsaScm asa;          // Windows
};

// The database directory: MVL_SCM_DIR or the default on Linux; "" on Windows, whose
// manager keeps its database to itself.
std::string DirectorioBase();

// OpenSCManager.  Total access creates the directory when missing and needs the
// right to write in it; reading a missing database sees no services.
int AbreGestor(Acceso acceso, Gestor& gestor);

// CreateService.  kServicioExiste when installed, kMarcadoParaBorrar when a deleted
// one is still running, kCuentaInvalida for an account that is neither the system
// nor a user of it.  Leaves the service open in `servicio`.  For a user's account,
// created by root, the service's folder is made the user's group's to write in
// (where the running service keeps its status), sticky, so that the record stays
// root's.
int Crea(const Gestor& gestor, const ConfigServicio& config, Servicio& servicio);

// OpenService.  kServicioNoExiste when not installed.
int Abre(const Gestor& gestor, const std::string& nombre, Servicio& servicio);

// ChangeServiceConfig2 with a description.
int Describe(const Servicio& servicio, const std::string& descripcion);

// QueryServiceConfig.
int LeeConfig(const Servicio& servicio, ConfigServicio& config);

// DeleteService: the service disappears at once when stopped, else when it stops.
int Borra(const Servicio& servicio);

// QueryServiceStatus.  A status left behind by a process that died without
// reporting STOPPED reads as STOPPED with kProcesoAbortado.
int Consulta(const Servicio& servicio, EstadoProceso& estado);

// ControlService: hands the control to the running service's handler and answers
// the status after it.  kServicioNoActivo when it does not run, kNoAceptaControles
// while it starts or stops, kControlInvalido for a control it does not accept,
// kServicioNoResponde when it does not answer in time, EACCES for a caller that is
// neither root nor the service's user.
int EnviaControl(const Servicio& servicio, uint32_t control, EstadoProceso& estado);

struct Entrada {
  std::string nombre;
  std::string nombreVisible;
  EstadoProceso estado;
};

// EnumServicesStatus: every installed service, or the active ones (not STOPPED),
// in name order.
int ListaServicios(const Gestor& gestor, bool soloActivos, std::vector<Entrada>& lista);

// --- starting a service --------------------------------------------------------------
// Environment variables by which the manager tells a process that it launched it.
inline constexpr const char* kVarServicio = "MVL_SCM_SERVICE";
inline constexpr const char* kVarDirectorio = "MVL_SCM_DIR";
inline constexpr const char* kVarParametros = "MVL_SCM_PARAMETROS_FD";

// Splits a recorded command line into words: blanks separate, double quotes group
// (and are removed).  An empty result means an unusable command line.
std::vector<std::string> PartesLineaComandos(const std::string& linea);

// StartService: launches the recorded command line as a detached process (new
// session, standard streams on /dev/null, working directory "/", the caller's
// environment plus the variables above) and waits until it leaves START_PENDING or
// ends.  A service of a user's account runs as that user (with the user's groups)
// when root starts it; anyone else but that user gets EACCES, and an account that
// no longer exists kCuentaInvalida.  `parametros` reach the service main after the service name.  On 0, `estado`
// holds the first status past START_PENDING.
int Arranca(const Servicio& servicio, const std::vector<std::string>& parametros,
            EstadoProceso& estado);

// Waits while the service's state is `pendiente` (STOP_PENDING, PAUSE_PENDING, ...),
// for as long as a settling service may take, longer while it reports progress
// through its check point and wait hint.  0 when it left that state (`estado` holds
// the new one), kServicioNoResponde when the time ran out.
int EsperaMientras(const Servicio& servicio, Estado pendiente, EstadoProceso& estado);

// --- inside the service process ------------------------------------------------------
using FuncionMain = void (*)(int argc, char** argv);
using FuncionManejador = void (*)(uint32_t control);

// Opaque handle of a registered handler (SERVICE_STATUS_HANDLE).
using HandleEstado = struct Despachador*;

// True when the manager launched this process, which then has a service to run: how
// a service program tells the instance word the manager starts it with from a word
// mistyped by hand.
bool LanzadoPorGestor();

// StartServiceCtrlDispatcher for a process of its own: runs `main` on a thread of its
// own with the service name and the start parameters, takes controls and SIGTERM
// (a STOP) on the calling thread, and returns 0 once the service reported STOPPED
// and its main returned (one that has not returned a while after STOPPED is left
// behind, on both systems).  A process the manager did not launch gets kSinGestor at
// once.  `nombre` is not used: a process of its own runs the service it was launched
// as.
int ArrancaDespachador(const char* nombre, FuncionMain main);

// RegisterServiceCtrlHandler: the handler runs on the dispatcher's thread.  Only in a
// process whose dispatcher runs; the name is not checked, as for a process of its own.
// nullptr on failure (`error` says why when not null).
HandleEstado RegistraManejador(const char* nombre, FuncionManejador manejador, int* error = nullptr);

// SetServiceStatus: records the status for the manager (and systemd when
// NOTIFY_SOCKET is set).
int InformaEstado(HandleEstado handle, const EstadoServicio& estado);

// Asks the dispatcher for a STOP, as SIGTERM does: the handler gets it on the
// dispatcher's thread as soon as the service accepts one.  For a program whose own
// signal thread takes SIGTERM before the dispatcher can.  0, or kSinGestor when no
// dispatcher runs.
int SolicitaParada();

}  // namespace scm
