/*
 * Builds a test site for the service programs: a temporary directory with the service database
 * under scm, the registry file and the programs' directory, plus the environment each run gets.
 * Each program run through Ejecuta or Sc gets Opciones, which points it at the site's database and
 * registry, drops the gateway's settings inherited from the test, and sends sanitizer reports to
 * files in the site. The destructor turns those report files, and each service the database still
 * lists, into test failures. Notificaciones binds a datagram socket at a path and reduces each
 * report it reads to its STATUS= word.
 */
#include "tests/support/sitio.h"

#include <csignal>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace sitioservicio {

namespace {

// Prefix of the report files of sanitized programs, in the site's directory.
constexpr const char* kInformeSanitizer = "informe-sanitizer";

// `opciones` of a sanitizer with its reports sent to files under `prefijo`.
std::string ConInforme(const char* variable, const std::string& prefijo) {
  // Options already set in the test's environment are kept and joined with ':', e.g.
  // "detect_leaks=0" becomes "detect_leaks=0:log_path=<base>/informe-sanitizer".
  const char* previas = getenv(variable);
  std::string r = previas != nullptr && *previas != '\0' ? std::string(previas) + ":" : "";
  return r + "log_path=" + prefijo;
}

// The state named in a report's STATUS= field.
std::string EstadoDe(const std::string& informe) {
  // Returns "" when there is no STATUS= field.
  const std::size_t p = informe.find("STATUS=");
  if (p == std::string::npos) return "";
  const std::size_t fin = informe.find_first_of(" \n", p);
  // 7 is the length of "STATUS="; the value runs to the next blank or line feed, or to the end, so
  // "READY=1\nSTATUS=RUNNING\n" gives "RUNNING".
  return informe.substr(p + 7, fin == std::string::npos ? std::string::npos : fin - p - 7);
}

}  // namespace

// dir_ is declared before bin_, so the temporary directory exists when bin_ is built from its
// path.
Sitio::Sitio(const std::string& subdir) : bin_(dir_.ruta() + "/" + subdir) {
  std::filesystem::create_directories(bin_);
}

Sitio::~Sitio() {
  // The services run with their standard streams on /dev/null: what a sanitizer
  // finds in them only shows in its report files.
  for (const auto& f : std::filesystem::directory_iterator(base())) {
    // rfind at position 0 is a prefix test, which matches the names the sanitizer builds by adding
    // a suffix to log_path.
    if (f.path().filename().string().rfind(kInformeSanitizer, 0) == 0)
      ADD_FAILURE() << "sanitizer report " << f.path() << ":\n" << prueba::LeeFichero(f.path());
  }
  scm::Gestor g;
  g.dir = base() + "/scm";
  std::vector<scm::Entrada> activos;
  // When the database cannot be listed, the running-service check is skipped without a failure.
  if (scm::ListaServicios(g, true, activos) != 0) return;
  for (const auto& e : activos) {
    // A service left running is a failed test: end it so it holds no port.
    ADD_FAILURE() << "service " << e.nombre << " still runs at the end of the test";
    // The service is killed only when a pid was recorded.
    if (e.estado.pid > 0) kill(e.estado.pid, SIGKILL);
  }
}

void Sitio::EscribeBin(const std::string& nombre, const std::string& texto) const {
  prueba::EscribeFichero(EnBin(nombre), texto);
}

std::string Sitio::Copia(const std::string& programa) const {
  const std::string destino = EnBin(programa);
  std::filesystem::copy_file(prueba::Programa(programa), destino, std::filesystem::copy_options::overwrite_existing);
  return destino;
}

void Sitio::Registro(const std::string& texto) const { prueba::EscribeFichero(base() + "/registry.reg", texto); }

prueba::Proceso::Opciones Sitio::Opciones(const std::map<std::string, std::string>& extra) {
  prueba::Proceso::Opciones op;
  op.dir = base();
  // Each run gets a distinct label, counting from 1: the first is "ejecucion1".
  op.etiqueta = "ejecucion" + std::to_string(++ejecuciones_);
  op.quitar = {"MVL_DBGL", "TCHECK_CFG", "HOST_ACT", "CHECK_DNS", "NOTIFY_SOCKET", scm::kVarServicio,
               scm::kVarParametros, "MVL_IPC_KEY_BASE"};
  op.entorno = {{scm::kVarDirectorio, base() + "/scm"},
                {"MVL_REGISTRY", base() + "/registry.reg"},
                {"MVL_TIMESCALE", "6"}};
  const std::string informe = base() + "/" + kInformeSanitizer;
  for (const char* v : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) op.entorno[v] = ConInforme(v, informe);
  // extra is applied last, so it overrides any variable set above.
  for (const auto& [k, v] : extra) op.entorno[k] = v;
  return op;
}

Resultado Sitio::Ejecuta(const std::string& programa, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& extra, Plazo plazo) {
  const Resultado r = prueba::Ejecuta(programa, args, Opciones(extra), plazo);
  // An estado of -1 marks a program still running at the deadline; its captured output goes into
  // the failure.
  if (r.estado == -1) ADD_FAILURE() << programa << " did not end in time:\n" << r.salida << r.errores;
  return r;
}

Resultado Sitio::Sc(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra) {
  return Ejecuta(prueba::Programa("mvlsc"), args, extra);
}

int Sitio::Config(const std::string& nombre, scm::ConfigServicio& config) const {
  scm::Gestor g;
  g.dir = base() + "/scm";
  scm::Servicio s;
  if (int err = scm::Abre(g, nombre, s); err != 0) return err;
  return scm::LeeConfig(s, config);
}

scm::EstadoProceso Sitio::Estado(const std::string& nombre) const {
  scm::Gestor g;
  g.dir = base() + "/scm";
  scm::Servicio s;
  scm::EstadoProceso e;
  // EXPECT rather than ASSERT, so the function still returns a status when either call fails.
  EXPECT_EQ(scm::Abre(g, nombre, s), 0) << nombre;
  EXPECT_EQ(scm::Consulta(s, e), 0) << nombre;
  return e;
}

::testing::AssertionResult Sitio::EsperaParado(const std::string& nombre, pid_t pid, Plazo plazo) const {
  if (!prueba::EsperaHasta([&] { return !prueba::Vivo(pid); }, plazo))
    return ::testing::AssertionFailure() << "the process of " << nombre << " still runs";
  // The status is read only after the process is gone.
  const scm::EstadoProceso e = Estado(nombre);
  if (e.estado.estado != scm::Estado::Parado)
    return ::testing::AssertionFailure() << nombre << " is " << scm::NombreEstado(e.estado.estado);
  return ::testing::AssertionSuccess();
}

Notificaciones::Notificaciones(const std::string& ruta) : ruta_(ruta) {
  sockaddr_un dir{};
  dir.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, which the memcpy below copies.
  if (ruta.size() >= sizeof dir.sun_path) throw std::runtime_error("notify path too long");
  std::memcpy(dir.sun_path, ruta.c_str(), ruta.size() + 1);
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&dir), sizeof dir) != 0)
    throw std::runtime_error("notify socket");
}

Notificaciones::~Notificaciones() {
  if (fd_ >= 0) close(fd_);
  // Removing the socket file lets the same path be bound again.
  unlink(ruta_.c_str());
}

std::optional<std::string> Notificaciones::Recibe(Plazo plazo) {
  pollfd p{fd_, POLLIN, 0};
  // Anything but one ready descriptor, whether a timeout or an error, gives nullopt.
  if (poll(&p, 1, static_cast<int>(plazo.count())) != 1) return std::nullopt;
  char buf[4096];
  const ssize_t n = recv(fd_, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

std::vector<std::string> Notificaciones::Hasta(const std::string& estado, Plazo plazo) {
  std::vector<std::string> estados;
  const auto fin = std::chrono::steady_clock::now() + plazo;
  for (;;) {
    // The time left is recomputed on each pass, so all the reads together stay within plazo.
    const auto resta = std::chrono::duration_cast<Plazo>(fin - std::chrono::steady_clock::now());
    if (resta.count() <= 0) return {};
    std::optional<std::string> informe = Recibe(resta);
    if (!informe) return {};
    // Every report is kept, including ones for other states; a report without STATUS= adds "".
    estados.push_back(EstadoDe(*informe));
    if (estados.back() == estado) return estados;
  }
}

}  // namespace sitioservicio
