/*
 * Builds the Windows test site: a temporary base holding a site folder for programs and a separate
 * folder for the standard streams of each run, plus helpers that read and control installed
 * services through the scm wrappers. Every service helper opens the manager with full access and
 * then the named service before making one scm call; a failure of either step becomes a non-fatal
 * test failure, and the helper returns a value-initialised result. The destructor goes through the
 * services recorded by Instalado, stops any that are not stopped, and deletes each one it can
 * still open.
 */
#include "tests/windows/sitio_windows.h"

#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <filesystem>

#include "platform/procesos.h"

namespace sitiowindows {

namespace {

// The folder in the system's own form: the service manager records the program's
// path as GetModuleFileName gives it, with backslashes.
std::string Nativa(const std::string& ruta) {
  // The error_code overload does not throw, and any error it reports is ignored here.
  std::error_code ec;
  std::string r = std::filesystem::absolute(ruta, ec).string();
  // For example, "C:/tmp/x/sitio" becomes "C:\tmp\x\sitio", so paths built by En() compare equal
  // to the command line the service manager records.
  std::replace(r.begin(), r.end(), '/', '\\');
  return r;
}

int AbreServicio(const std::string& nombre, scm::Gestor& gestor, scm::Servicio& servicio) {
  // Full access, because the same opening serves queries, controls and deletion.
  if (int err = scm::AbreGestor(scm::Acceso::Total, gestor); err != 0) return err;
  return scm::Abre(gestor, nombre, servicio);
}

}  // namespace

// base_ is declared before dir_ and salidas_, so it exists when they are built from it; the
// outputs folder sits outside the site, apart from the files the services write.
Sitio::Sitio() : dir_(Nativa(base_ / "sitio")), salidas_(base_ / "salidas") {
  std::filesystem::create_directories(dir_);
  std::filesystem::create_directories(salidas_);
}

Sitio::~Sitio() {
  for (const std::string& s : servicios_) {
    scm::Gestor gestor;
    scm::Servicio servicio;
    // A service that can no longer be opened is skipped.
    if (AbreServicio(s, gestor, servicio) != 0) continue;  // removed by the test
    scm::EstadoProceso e;
    // When the status cannot be read, no stop is sent, but deletion is still attempted.
    if (scm::Consulta(servicio, e) == 0 && e.estado.estado != scm::Estado::Parado) {
      ADD_FAILURE() << "service " << s << " still runs at the end of the test";
      scm::EnviaControl(servicio, scm::kControlParar, e);
      // Waiting out STOP_PENDING lets the service finish stopping before its record is deleted.
      scm::EsperaMientras(servicio, scm::Estado::ParadaPendiente, e);
    }
    scm::Borra(servicio);
  }
}

std::string Sitio::Copia(const std::string& nombre) const {
  const std::string destino = En(nombre);
  // The throwing overload: a build file that is missing ends the test with an exception.
  std::filesystem::copy_file(std::string(MVL_TEST_BIN_DIR) + "/" + nombre, destino, std::filesystem::copy_options::overwrite_existing);
  return destino;
}

Resultado Sitio::Ejecuta(const std::string& programa, const std::vector<std::string>& args, Plazo plazo) {
  prueba::Proceso::Opciones op;
  op.dir = salidas_;
  // Labels run ejecucion1, ejecucion2, and so on, so no two runs of one site share a label.
  op.etiqueta = "ejecucion" + std::to_string(++ejecuciones_);
  Resultado r = prueba::Ejecuta(programa, args, op, plazo);
  // A state of -1 counts as the deadline having passed; the result is still returned for the
  // caller's own checks.
  EXPECT_NE(r.estado, -1) << programa << " did not end within " << plazo.count() << " ms";
  return r;
}

Resultado Sitio::Sistema(const std::string& programa, const std::vector<std::string>& args) {
  char sistema[MAX_PATH];
  // n is the length without the terminating null, so the path takes exactly n characters.
  const UINT n = GetSystemDirectoryA(sistema, sizeof sistema);
  EXPECT_GT(n, 0u);
  return Ejecuta(std::string(sistema, n) + "\\" + programa, args);
}

namespace {

// Opens `servicio` and asks it `pregunta`; a failure of either is the test's, named by
// the system call that failed.
template <typename T, typename Pregunta>
T PreguntaServicio(const std::string& servicio, const std::string& llamada, Pregunta pregunta) {
  scm::Gestor gestor;
  scm::Servicio s;
  // Value-initialised, so a failed opening returns zeros and defaults.
  T r{};
  if (int err = AbreServicio(servicio, gestor, s); err != 0) {
    ADD_FAILURE() << "OpenService(" << servicio << "): error " << err;
    return r;
  }
  // A failed query is reported, but r is still returned as the call left it.
  if (int err = pregunta(s, r); err != 0) ADD_FAILURE() << llamada << "(" << servicio << "): error " << err;
  return r;
}

}  // namespace

scm::EstadoProceso Estado(const std::string& servicio) {
  return PreguntaServicio<scm::EstadoProceso>(servicio, "QueryServiceStatusEx",
                                              [](scm::Servicio& s, scm::EstadoProceso& e) { return scm::Consulta(s, e); });
}

::testing::AssertionResult EsperaEstado(const std::string& servicio, scm::Estado estado, Plazo plazo) {
  scm::EstadoProceso e;
  // Each poll stores the status in e, so a timeout message names the last state seen; each poll
  // also reopens the service.
  const bool llego = prueba::EsperaHasta([&] { return (e = Estado(servicio)).estado.estado == estado; }, plazo);
  if (llego) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << servicio << " is " << scm::NombreEstado(e.estado.estado) << ", not "
                                       << scm::NombreEstado(estado);
}

scm::EstadoProceso Control(const std::string& servicio, uint32_t control) {
  return PreguntaServicio<scm::EstadoProceso>(
      servicio, "ControlService(" + std::to_string(control) + ")",
      [control](scm::Servicio& s, scm::EstadoProceso& e) { return scm::EnviaControl(s, control, e); });
}

scm::ConfigServicio Config(const std::string& servicio) {
  return PreguntaServicio<scm::ConfigServicio>(servicio, "QueryServiceConfig",
                                               [](scm::Servicio& s, scm::ConfigServicio& c) { return scm::LeeConfig(s, c); });
}

std::vector<pid_t> ProcesosDe(const std::string& programa) {
  std::vector<pid_t> r;
  for (const procesos::InfoProceso& p : procesos::Lista()) {
    std::error_code ec;
    if (std::filesystem::equivalent(p.ejecutable, programa, ec) && !ec) r.push_back(p.pid);
  }
  return r;
}

std::vector<std::string> Modulos(pid_t pid) {
  std::vector<std::string> r;
  HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return r;
  // Room for 256 handles. A process with more modules reports more bytes, and only the first 256
  // are listed.
  std::vector<HMODULE> modulos(256);
  DWORD bytes = 0;
  if (EnumProcessModules(h, modulos.data(), static_cast<DWORD>(modulos.size() * sizeof(HMODULE)), &bytes)) {
    // bytes is the size needed for every module; for example, 80 bytes of 8-byte handles keeps 10.
    modulos.resize(std::min<std::size_t>(modulos.size(), bytes / sizeof(HMODULE)));
    for (HMODULE m : modulos) {
      char nombre[MAX_PATH * 2];
      // n counts the characters copied without the null; a longer name is truncated to the buffer.
      const DWORD n = GetModuleFileNameExA(h, m, nombre, sizeof nombre);
      if (n > 0) r.emplace_back(nombre, n);
    }
  }
  // Closed on every path once the process was opened.
  CloseHandle(h);
  return r;
}

}  // namespace sitiowindows
