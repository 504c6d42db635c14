// The service control manager on Windows: the system's own.  Every code answered is
// the system's (GetLastError); the numbers scm.h names are Windows' own.
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/tiempos/tiempos.h"
#include "platform/errores.h"
#include "platform/scm.h"

namespace scm {

namespace {

using Reloj = std::chrono::steady_clock;

SC_HANDLE Asa(const AsaScm& a) { return static_cast<SC_HANDLE>(a.get()); }

int Ultimo() { return static_cast<int>(GetLastError()); }

EstadoServicio DeSistema(const SERVICE_STATUS& s) {
  EstadoServicio e;
  e.tipoServicio = s.dwServiceType;
  e.estado = static_cast<Estado>(s.dwCurrentState);
  e.controlesAceptados = s.dwControlsAccepted;
  e.codigoSalidaWin32 = s.dwWin32ExitCode;
  e.codigoSalidaServicio = s.dwServiceSpecificExitCode;
  e.puntoControl = s.dwCheckPoint;
  e.esperaIndicada = s.dwWaitHint;
  return e;
}

// In the service process: the service main and the control handler the frame
// registered, called by the dispatcher through these.
FuncionMain g_main = nullptr;
std::atomic<FuncionManejador> g_manejador{nullptr};

// The service main's course, for the dispatcher: the system's dispatcher returns as
// soon as the service reported STOPPED, while its main may still be writing its last
// lines.
std::mutex g_mtxMain;
std::condition_variable g_cvMain;
bool g_mainEmpezado = false;
bool g_mainTerminado = false;

void WINAPI MainServicio(DWORD argc, LPSTR* argv) {
  {
    std::lock_guard lock(g_mtxMain);
    g_mainEmpezado = true;
  }
  if (g_main != nullptr) g_main(static_cast<int>(argc), argv);
  std::lock_guard lock(g_mtxMain);
  g_mainTerminado = true;
  g_cvMain.notify_all();
}

DWORD WINAPI ManejadorServicio(DWORD control, DWORD, LPVOID, LPVOID) {
  FuncionManejador m = g_manejador.load();
  if (m == nullptr) return ERROR_CALL_NOT_IMPLEMENTED;
  m(control);
  // Controls the service does not take are ignored by the handler; the manager
  // needs no other answer for them.
  return NO_ERROR;
}

}  // namespace

AsaScm::~AsaScm() {
  if (p_ != nullptr) CloseServiceHandle(static_cast<SC_HANDLE>(p_));
}

std::string TextoError(int codigo) {
  if (codigo == kOk) return "The operation completed successfully";
  return TextoErrorSistema(codigo);
}

std::string DirectorioBase() { return ""; }

int AbreGestor(Acceso acceso, Gestor& gestor) {
  const DWORD derechos = acceso == Acceso::Total ? SC_MANAGER_ALL_ACCESS : SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE;
  SC_HANDLE h = OpenSCManagerA(nullptr, nullptr, derechos);
  if (h == nullptr) return Ultimo();
  gestor.asa = AsaScm(h);
  return 0;
}

int Crea(const Gestor& gestor, const ConfigServicio& config, Servicio& servicio) {
  // The dependencies are a list of names, each ended by a NUL, the list by one more.
  std::string dependencias = config.dependencias;
  if (!dependencias.empty()) dependencias.push_back('\0');
  const bool sistema = config.cuenta.empty() || config.cuenta == kCuentaSistema;
  SC_HANDLE h = CreateServiceA(Asa(gestor.asa), config.nombre.c_str(), config.nombreVisible.c_str(),
                               SERVICE_ALL_ACCESS, config.tipoServicio, static_cast<DWORD>(config.arranque),
                               SERVICE_ERROR_NORMAL, config.lineaComandos.c_str(), nullptr, nullptr,
                               dependencias.empty() ? nullptr : dependencias.c_str(),
                               sistema ? nullptr : config.cuenta.c_str(), nullptr);
  if (h == nullptr) return Ultimo();
  servicio.nombre = config.nombre;
  servicio.asa = AsaScm(h);
  return 0;
}

int Abre(const Gestor& gestor, const std::string& nombre, Servicio& servicio) {
  SC_HANDLE h = OpenServiceA(Asa(gestor.asa), nombre.c_str(), SERVICE_ALL_ACCESS);
  if (h == nullptr) return Ultimo();
  servicio.nombre = nombre;
  servicio.asa = AsaScm(h);
  return 0;
}

int Describe(const Servicio& servicio, const std::string& descripcion) {
  SERVICE_DESCRIPTIONA d{};
  std::string texto = descripcion;
  d.lpDescription = texto.data();
  return ChangeServiceConfig2A(Asa(servicio.asa), SERVICE_CONFIG_DESCRIPTION, &d) ? 0 : Ultimo();
}

int LeeConfig(const Servicio& servicio, ConfigServicio& config) {
  DWORD necesario = 0;
  QueryServiceConfigA(Asa(servicio.asa), nullptr, 0, &necesario);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return Ultimo();
  std::vector<unsigned char> buf(necesario);
  auto* q = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buf.data());
  if (!QueryServiceConfigA(Asa(servicio.asa), q, necesario, &necesario)) return Ultimo();
  config.nombre = servicio.nombre;
  config.nombreVisible = q->lpDisplayName != nullptr ? q->lpDisplayName : "";
  config.lineaComandos = q->lpBinaryPathName != nullptr ? q->lpBinaryPathName : "";
  config.arranque = static_cast<TipoArranque>(q->dwStartType);
  config.cuenta = q->lpServiceStartName != nullptr ? q->lpServiceStartName : "";
  config.tipoServicio = q->dwServiceType;
  config.dependencias = q->lpDependencies != nullptr ? q->lpDependencies : "";
  config.descripcion.clear();
  QueryServiceConfig2A(Asa(servicio.asa), SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &necesario);
  if (GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    std::vector<unsigned char> d(necesario);
    if (QueryServiceConfig2A(Asa(servicio.asa), SERVICE_CONFIG_DESCRIPTION, d.data(), necesario, &necesario)) {
      const auto* desc = reinterpret_cast<const SERVICE_DESCRIPTIONA*>(d.data());
      if (desc->lpDescription != nullptr) config.descripcion = desc->lpDescription;
    }
  }
  return 0;
}

int Borra(const Servicio& servicio) { return DeleteService(Asa(servicio.asa)) ? 0 : Ultimo(); }

int Consulta(const Servicio& servicio, EstadoProceso& estado) {
  SERVICE_STATUS_PROCESS s{};
  DWORD n = 0;
  if (!QueryServiceStatusEx(Asa(servicio.asa), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof s, &n))
    return Ultimo();
  SERVICE_STATUS corto{s.dwServiceType,   s.dwCurrentState,           s.dwControlsAccepted, s.dwWin32ExitCode,
                       s.dwServiceSpecificExitCode, s.dwCheckPoint, s.dwWaitHint};
  estado.estado = DeSistema(corto);
  estado.pid = static_cast<pid_t>(s.dwProcessId);
  return 0;
}

int EnviaControl(const Servicio& servicio, uint32_t control, EstadoProceso& estado) {
  SERVICE_STATUS s{};
  if (!ControlService(Asa(servicio.asa), control, &s)) return Ultimo();
  estado.estado = DeSistema(s);
  estado.pid = 0;
  Consulta(servicio, estado);
  return 0;
}

int ListaServicios(const Gestor& gestor, bool soloActivos, std::vector<Entrada>& lista) {
  lista.clear();
  DWORD necesario = 0, cuantos = 0, reanuda = 0;
  std::vector<unsigned char> buf(64 * 1024);
  for (;;) {
    const BOOL ok = EnumServicesStatusExA(Asa(gestor.asa), SC_ENUM_PROCESS_INFO, SERVICE_WIN32,
                                          soloActivos ? SERVICE_ACTIVE : SERVICE_STATE_ALL, buf.data(),
                                          static_cast<DWORD>(buf.size()), &necesario, &cuantos, &reanuda, nullptr);
    if (!ok && GetLastError() != ERROR_MORE_DATA) return Ultimo();
    const auto* e = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSA*>(buf.data());
    for (DWORD i = 0; i < cuantos; ++i) {
      const SERVICE_STATUS_PROCESS& s = e[i].ServiceStatusProcess;
      SERVICE_STATUS corto{s.dwServiceType,   s.dwCurrentState,           s.dwControlsAccepted, s.dwWin32ExitCode,
                           s.dwServiceSpecificExitCode, s.dwCheckPoint, s.dwWaitHint};
      Entrada entrada;
      entrada.nombre = e[i].lpServiceName;
      entrada.nombreVisible = e[i].lpDisplayName != nullptr ? e[i].lpDisplayName : "";
      entrada.estado.estado = DeSistema(corto);
      entrada.estado.pid = static_cast<pid_t>(s.dwProcessId);
      lista.push_back(std::move(entrada));
    }
    if (ok) return 0;
    // More data: the next call resumes where this one stopped, in a buffer as large
    // as the next entry needs.
    if (necesario > buf.size()) buf.resize(necesario);
  }
}

int EsperaMientras(const Servicio& servicio, Estado pendiente, EstadoProceso& estado) {
  // As the manager's own clients wait: a tenth of the wait hint between looks (1 to
  // 10 s), for as long as the check point moves on within its hint.
  // A limit on a hung service, scaled but never below the floor.
  auto limite = Reloj::now() + std::max(mvl::tiempos::Escalado(mvl::tiempos::kEsperaCambioServicio),
                                        mvl::tiempos::kSueloEsperaServicio);
  uint32_t puntoVisto = 0;
  for (;;) {
    if (int err = Consulta(servicio, estado); err != 0) return err;
    if (estado.estado.estado != pendiente) return 0;
    const auto ahora = Reloj::now();
    if (estado.estado.puntoControl != puntoVisto) {
      puntoVisto = estado.estado.puntoControl;
      limite = std::max(limite, ahora + std::chrono::milliseconds(estado.estado.esperaIndicada));
    }
    if (ahora >= limite) return kServicioNoResponde;
    const auto paso = std::clamp<long long>(estado.estado.esperaIndicada / 10, 100, 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(paso));
  }
}

int Arranca(const Servicio& servicio, const std::vector<std::string>& parametros, EstadoProceso& estado) {
  std::vector<const char*> args;
  for (const std::string& p : parametros) args.push_back(p.c_str());
  if (!StartServiceA(Asa(servicio.asa), static_cast<DWORD>(args.size()), args.empty() ? nullptr : args.data()))
    return Ultimo();
  return EsperaMientras(servicio, Estado::ArranquePendiente, estado);
}

bool LanzadoPorGestor() {
  // The manager starts every service process itself: the parent is services.exe.
  HANDLE foto = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (foto == INVALID_HANDLE_VALUE) return false;
  const DWORD propio = GetCurrentProcessId();
  DWORD padre = 0;
  PROCESSENTRY32 e{};
  e.dwSize = sizeof e;
  for (BOOL hay = Process32First(foto, &e); hay; hay = Process32Next(foto, &e)) {
    if (e.th32ProcessID == propio) padre = e.th32ParentProcessID;
  }
  bool gestor = false;
  e.dwSize = sizeof e;
  for (BOOL hay = Process32First(foto, &e); hay && padre != 0; hay = Process32Next(foto, &e)) {
    if (e.th32ProcessID == padre) gestor = _stricmp(e.szExeFile, "services.exe") == 0;
  }
  CloseHandle(foto);
  return gestor;
}

int ArrancaDespachador(const char* nombre, FuncionMain main) {
  g_main = main;
  std::string n = nombre != nullptr ? nombre : "";
  SERVICE_TABLE_ENTRYA tabla[] = {{n.data(), MainServicio}, {nullptr, nullptr}};
  // A process the manager did not start gets ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
  // (1063, kSinGestor) at once.
  if (!StartServiceCtrlDispatcherA(tabla)) return Ultimo();
  // As on Linux: after STOPPED the service main gets a while to finish (its last
  // activity lines come after STOPPED); the process then goes on without it.
  std::unique_lock lock(g_mtxMain);
  if (g_mainEmpezado)
    g_cvMain.wait_for(lock, mvl::tiempos::kEsperaFinServicioMain, [] { return g_mainTerminado; });
  return 0;
}

HandleEstado RegistraManejador(const char* nombre, FuncionManejador manejador, int* error) {
  g_manejador.store(manejador);
  SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandlerExA(nombre, ManejadorServicio, nullptr);
  if (h == nullptr && error != nullptr) *error = Ultimo();
  return reinterpret_cast<HandleEstado>(h);
}

int InformaEstado(HandleEstado handle, const EstadoServicio& estado) {
  SERVICE_STATUS s{};
  s.dwServiceType = estado.tipoServicio;
  s.dwCurrentState = static_cast<DWORD>(estado.estado);
  s.dwControlsAccepted = estado.controlesAceptados;
  s.dwWin32ExitCode = estado.codigoSalidaWin32;
  s.dwServiceSpecificExitCode = estado.codigoSalidaServicio;
  s.dwCheckPoint = estado.puntoControl;
  s.dwWaitHint = estado.esperaIndicada;
  return SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(handle), &s) ? 0 : Ultimo();
}

int SolicitaParada() {
  // What the manager's STOP does, asked from within: the registered handler takes it.
  FuncionManejador m = g_manejador.load();
  if (m == nullptr) return kSinGestor;
  m(kControlParar);
  return 0;
}

}  // namespace scm
