// The service manager end to end: mvlsc and a small test service as real processes,
// on a service database in a temporary directory.
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/notificasd.h"
#include "platform/scm.h"
#include "platform/scm_interno.h"
#include "tests/support/proceso.h"
#include "tests/support/sitio.h"
#include "tools/mvlsc/mvlsc.h"

namespace {

using namespace std::chrono_literals;
using prueba::Resultado;
using prueba::Vivo;

// Paths of the built programs, resolved once when the test binary starts.
const std::string kMvlsc = prueba::Programa("mvlsc");
const std::string kServicio = prueba::Programa("servicio_prueba");
// Bounds each tool run and each wait for a process to end or a line to appear.
constexpr auto kPlazo = 20s;

// Fills only these four fields; the rest of the record keeps ConfigServicio's defaults.
scm::ConfigServicio Config(const std::string& nombre, const std::string& visible, const std::string& descripcion,
                          const std::string& linea) {
  scm::ConfigServicio c;
  c.nombre = nombre;
  c.nombreVisible = visible;
  c.descripcion = descripcion;
  c.lineaComandos = linea;
  return c;
}

class Servicios : public ::testing::Test {
 protected:
  // Each test gets a fresh service database under its own temporary directory, named through
  // kVarDirectorio.
  void SetUp() override {
    setenv(scm::kVarDirectorio, (dir_ + "/scm").c_str(), 1);
    registro_ = dir_ + "/registro.txt";
  }
  // Lists only active services (true) and kills each live pid, so a failed test leaves no service
  // process behind. This runs before the variable goes and before temporal_ is removed.
  void TearDown() override {
    // Whatever a failed test left running is ended.
    scm::Gestor g;
    std::vector<scm::Entrada> lista;
    if (scm::AbreGestor(scm::Acceso::Lectura, g) == 0 && scm::ListaServicios(g, true, lista) == 0)
      for (const auto& e : lista)
        if (e.estado.pid > 0) kill(e.estado.pid, SIGKILL);
    unsetenv(scm::kVarDirectorio);
  }

  // Runs `programa` in the test's folder, its standard output and error together.
  Resultado Ejecuta(const std::string& programa, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& entorno = {}) {
    prueba::Proceso::Opciones op;
    op.dir = dir_;
    // A distinct label for each run of one test.
    op.etiqueta = "ejecucion" + std::to_string(++ejecuciones_);
    op.entorno = entorno;
    op.erroresEnSalida = true;
    return prueba::Ejecuta(programa, args, op, kPlazo);
  }
  Resultado Sc(const std::vector<std::string>& args, const std::map<std::string, std::string>& entorno = {}) {
    return Ejecuta(kMvlsc, args, entorno);
  }

  // Installs the test service under `nombre` with extra words for it.
  void Instala(const std::string& nombre, const std::string& palabras = "") {
    // The words are appended straight after the log path, so callers start them with a blank, as
    // in " --sin-pausa".
    Resultado r = Sc({"create", nombre, kServicio + " " + registro_ + palabras, "--display", "Prueba " + nombre});
    ASSERT_EQ(r.estado, 0) << r.salida;
  }

  // Uses EXPECT rather than ASSERT because it returns a value. On failure the caller gets a
  // default EstadoProceso.
  scm::EstadoProceso Estado(const std::string& nombre) {
    scm::Gestor g;
    scm::Servicio s;
    scm::EstadoProceso e;
    EXPECT_EQ(scm::AbreGestor(scm::Acceso::Lectura, g), 0);
    EXPECT_EQ(scm::Abre(g, nombre, s), 0);
    EXPECT_EQ(scm::Consulta(s, e), 0);
    return e;
  }

  // Matches text that ends a line, so "control 1" does not match "control 10".
  bool Anotado(const std::string& linea) {
    return prueba::LeeFichero(registro_).find(linea + "\n") != std::string::npos;
  }

  prueba::DirTemporal temporal_;
  const std::string dir_ = temporal_.ruta();
  std::string registro_;
  int ejecuciones_ = 0;
};

// A service of a user's account: root starts it as that user, in a folder of the
// database the user's group may write its status in but not replace the record in.
TEST_F(Servicios, AServiceOfAUsersAccountRunsAsThatUser) {
  // Changing to another user's ids and writing the record with that group need root.
  if (geteuid() != 0) GTEST_SKIP() << "only root can start a service as another user";
  // The user reaches the program and the database here, wherever the build tree is.
  std::filesystem::permissions(dir_, std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  const std::string programa = dir_ + "/servicio_prueba";
  // A copy inside dir_, so the other account can reach the program once dir_ is opened to others.
  std::filesystem::copy_file(kServicio, programa);
  Resultado r = Sc({"create", "ajena", programa + " " + registro_, "--account", "nobody"});
  ASSERT_EQ(r.estado, 0) << r.salida;
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/scm/ajena").c_str(), &st), 0);
  // Owned by root with the account's group able to write. The sticky bit keeps that group from
  // deleting or renaming the root-owned record file.
  EXPECT_EQ(st.st_mode & 07777, 01775u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 65534u);
  r = Sc({"qc", "ajena"});
  EXPECT_NE(r.salida.find("SERVICE_START_NAME : nobody\n"), std::string::npos) << r.salida;

  ASSERT_EQ(Sc({"start", "ajena"}).estado, 0);
  const pid_t pid = Estado("ajena").pid;
  ASSERT_GT(pid, 0);
  // The Uid line lists the real, effective, saved and filesystem ids; all four must be the
  // account's.
  EXPECT_NE(prueba::LeeFichero("/proc/" + std::to_string(pid) + "/status").find("\nUid:\t65534\t65534\t65534\t65534\n"),
            std::string::npos);
  EXPECT_EQ(Sc({"stop", "ajena"}).estado, 0);
  // An account that went away since: the manager cannot say whom to run it as.
  scm::Gestor g;
  scm::Servicio sv;
  ASSERT_EQ(scm::AbreGestor(scm::Acceso::Total, g), 0);
  // Created with the default account because Crea refuses an unknown one, as the record test
  // shows. The record file is then overwritten by hand to name an account that no longer exists.
  scm::ConfigServicio perdida = Config("perdida", "Perdida", "", programa + " " + registro_);
  ASSERT_EQ(scm::Crea(g, perdida, sv), 0);
  perdida.cuenta = "no-such-user-of-this-system";
  prueba::EscribeFichero(dir_ + "/scm/perdida/servicio",
                         "nombre=perdida\nlineaComandos=" + perdida.lineaComandos + "\ncuenta=" + perdida.cuenta + "\n");
  r = Sc({"start", "perdida"});
  EXPECT_EQ(r.estado, 1);
  EXPECT_NE(r.salida.find("FAILED 1057"), std::string::npos) << r.salida;
}

TEST_F(Servicios, StartPauseContinueStopThroughTheTool) {
  Instala("prueba");
  // "dos palabras" reaches the service as one argument; the service joins its arguments with '|'.
  Resultado r = Sc({"start", "prueba", "-l3", "dos palabras"});
  ASSERT_EQ(r.estado, 0) << r.salida;
  EXPECT_NE(r.salida.find("RUNNING"), std::string::npos) << r.salida;
  // The service main gets the service name and the start parameters; the variable
  // that marked the launch is gone from the service's environment.
  EXPECT_TRUE(Anotado("main prueba|-l3|dos palabras")) << prueba::LeeFichero(registro_);
  // The service logs "-" when kVarServicio is absent from its environment.
  EXPECT_TRUE(Anotado("entorno -"));
  pid_t pid = Estado("prueba").pid;
  ASSERT_TRUE(Vivo(pid));

  r = Sc({"query", "prueba"});
  ASSERT_EQ(r.estado, 0) << r.salida;
  EXPECT_NE(r.salida.find("RUNNING"), std::string::npos);
  EXPECT_NE(r.salida.find("PID                : " + std::to_string(pid)), std::string::npos) << r.salida;

  struct Paso {
    const char* orden;
    const char* control;
    scm::Estado despues;
  };
  // Each step sends one control. The service logs its number (pause 2, interrogate 4, continue 3,
  // stop 1) and the stored state must match the tool's output.
  const Paso pasos[] = {
      {"pause", "control 2", scm::Estado::Pausado},
      {"interrogate", "control 4", scm::Estado::Pausado},
      {"continue", "control 3", scm::Estado::EnMarcha},
      {"stop", "control 1", scm::Estado::Parado},
  };
  for (const Paso& p : pasos) {
    r = Sc({p.orden, "prueba"});
    ASSERT_EQ(r.estado, 0) << p.orden << r.salida;
    EXPECT_NE(r.salida.find(scm::NombreEstado(p.despues)), std::string::npos) << p.orden << r.salida;
    EXPECT_TRUE(Anotado(p.control)) << p.orden;
    EXPECT_EQ(Estado("prueba").estado.estado, p.despues) << p.orden;
  }
  // The dispatcher returned after STOPPED and the service main's end.
  EXPECT_TRUE(prueba::EsperaHasta([&] { return !Vivo(pid); }, kPlazo));
  EXPECT_TRUE(Anotado("fin"));
  EXPECT_TRUE(Anotado("despachador 0"));
  scm::EstadoProceso e = Estado("prueba");
  // A stopped service has no pid and a zero Win32 exit code.
  EXPECT_EQ(e.pid, 0);
  EXPECT_EQ(e.estado.codigoSalidaWin32, 0u);

  // A stopped service starts again.
  r = Sc({"start", "prueba"});
  ASSERT_EQ(r.estado, 0) << r.salida;
  EXPECT_TRUE(Anotado("main prueba"));
  EXPECT_EQ(Sc({"stop", "prueba"}).estado, 0);
}

TEST_F(Servicios, ControlsRefusedWithTheManagersCodes) {
  // --sin-pausa makes the running service accept STOP only; --salida 9 sets its service-specific
  // exit code.
  Instala("prueba", " --sin-pausa --salida 9");
  struct Caso {
    std::vector<std::string> orden;
    const char* codigo;  // in the "[SC] ... FAILED <code>:" line
  };
  // Refusals while nothing runs. Each must exit 1 and print the manager's code.
  const Caso parado[] = {
      {{"stop", "prueba"}, "FAILED 1062:"},      // not running
      {{"pause", "prueba"}, "FAILED 1062:"},
      {{"query", "nadie"}, "FAILED 1060:"},      // not installed
      {{"start", "nadie"}, "FAILED 1060:"},
      {{"start", "../escapa"}, "FAILED 123:"},   // not a service name
      {{"create", "prueba", "/bin/true"}, "FAILED 1073:"},
  };
  for (const Caso& c : parado) {
    Resultado r = Sc(c.orden);
    EXPECT_EQ(r.estado, 1) << c.orden[0] << r.salida;
    EXPECT_NE(r.salida.find(c.codigo), std::string::npos) << c.orden[0] << " " << r.salida;
  }
  ASSERT_EQ(Sc({"start", "prueba"}).estado, 0);
  const Caso enMarcha[] = {
      {{"start", "prueba"}, "FAILED 1056:"},     // already running
      {{"pause", "prueba"}, "FAILED 1052:"},     // accepts STOP only
  };
  for (const Caso& c : enMarcha) {
    Resultado r = Sc(c.orden);
    EXPECT_EQ(r.estado, 1) << c.orden[0] << r.salida;
    EXPECT_NE(r.salida.find(c.codigo), std::string::npos) << c.orden[0] << " " << r.salida;
  }
  Resultado r = Sc({"stop", "prueba"});
  ASSERT_EQ(r.estado, 0) << r.salida;
  // The service-specific code 9 reaches the stop output.
  EXPECT_NE(r.salida.find("SERVICE_EXIT_CODE  : 9"), std::string::npos) << r.salida;
}

TEST_F(Servicios, DispatcherFailsAtOnceWithoutTheManager) {
  Instala("prueba");
  // Run straight from a shell: no variable names the service.
  Resultado r = Ejecuta(kServicio, {registro_});
  EXPECT_EQ(r.estado, 0);
  EXPECT_TRUE(Anotado("despachador " + std::to_string(scm::kSinGestor))) << prueba::LeeFichero(registro_);
  EXPECT_FALSE(Anotado("main prueba"));
  // In-process too, and a handler cannot be registered outside a dispatcher.
  EXPECT_EQ(scm::ArrancaDespachador("x", [](int, char**) {}), scm::kSinGestor);
  int err = 0;
  EXPECT_EQ(scm::RegistraManejador("x", [](uint32_t) {}, &err), nullptr);
  EXPECT_EQ(err, scm::kSinGestor);
}

TEST_F(Servicios, SigtermStopsTheServiceAndAKillReadsAsAborted) {
  Instala("prueba");
  ASSERT_EQ(Sc({"start", "prueba"}).estado, 0);
  pid_t pid = Estado("prueba").pid;
  ASSERT_GT(pid, 0);
  // SIGTERM arrives at the service as a STOP control (logged "control 1") and ends with exit code
  // 0.
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_TRUE(prueba::EsperaHasta([&] { return !Vivo(pid); }, kPlazo));
  EXPECT_TRUE(Anotado("control 1"));
  EXPECT_EQ(Estado("prueba").estado.codigoSalidaWin32, 0u);

  ASSERT_EQ(Sc({"start", "prueba"}).estado, 0);
  pid = Estado("prueba").pid;
  // SIGKILL leaves no STOPPED report, so the manager records STOPPED with kProcesoAbortado and
  // clears the pid.
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(prueba::EsperaHasta([&] { return !Vivo(pid); }, kPlazo));
  scm::EstadoProceso e = Estado("prueba");
  EXPECT_EQ(e.estado.estado, scm::Estado::Parado);
  EXPECT_EQ(e.estado.codigoSalidaWin32, static_cast<uint32_t>(scm::kProcesoAbortado));
  EXPECT_EQ(e.pid, 0);
}

TEST_F(Servicios, AServiceMainThatReturnsSilentlyIsReportedStopped) {
  Instala("prueba", " --sin-manejador");
  // The main returns without registering a handler. The start fails with exit 1 and reports
  // STOPPED.
  Resultado r = Sc({"start", "prueba"});
  EXPECT_EQ(r.estado, 1) << r.salida;
  EXPECT_NE(r.salida.find("STOPPED"), std::string::npos) << r.salida;
  // The dispatcher's line may be written after mvlsc returns, so the test waits for it.
  EXPECT_TRUE(prueba::EsperaHasta([&] { return Anotado("despachador 0"); }, kPlazo));
}

TEST_F(Servicios, ListShowsInstalledAndActiveServices) {
  Instala("alfa");
  Instala("beta");
  ASSERT_EQ(Sc({"start", "beta"}).estado, 0);
  scm::Gestor g;
  ASSERT_EQ(scm::AbreGestor(scm::Acceso::Lectura, g), 0);
  std::vector<scm::Entrada> todos, activos;
  // false lists every installed service and true only the active ones. alfa comes first here.
  ASSERT_EQ(scm::ListaServicios(g, false, todos), 0);
  ASSERT_EQ(scm::ListaServicios(g, true, activos), 0);
  ASSERT_EQ(todos.size(), 2u);
  EXPECT_EQ(todos[0].nombre, "alfa");
  EXPECT_EQ(todos[1].nombreVisible, "Prueba beta");
  ASSERT_EQ(activos.size(), 1u);
  EXPECT_EQ(activos[0].nombre, "beta");
  EXPECT_EQ(activos[0].estado.estado.estado, scm::Estado::EnMarcha);

  Resultado r = Sc({"list"});
  ASSERT_EQ(r.estado, 0);
  EXPECT_NE(r.salida.find("alfa"), std::string::npos) << r.salida;
  EXPECT_NE(r.salida.find("STOPPED"), std::string::npos) << r.salida;
  EXPECT_NE(r.salida.find("RUNNING"), std::string::npos) << r.salida;
  ASSERT_EQ(Sc({"stop", "beta"}).estado, 0);
  ASSERT_EQ(scm::ListaServicios(g, true, activos), 0);
  EXPECT_TRUE(activos.empty());
}

TEST_F(Servicios, DeletingARunningServiceTakesEffectWhenItStops) {
  Instala("prueba");
  ASSERT_EQ(Sc({"start", "prueba"}).estado, 0);
  pid_t pid = Estado("prueba").pid;
  // Deleting a running service succeeds and leaves its process alive.
  ASSERT_EQ(Sc({"delete", "prueba"}).estado, 0);
  EXPECT_TRUE(Vivo(pid));
  // Not installed any more, and its name cannot be taken while it runs.
  EXPECT_NE(Sc({"query", "prueba"}).salida.find("FAILED 1060:"), std::string::npos);
  // Creating under the name of a deleted service that still runs is refused with 1072.
  EXPECT_NE(Sc({"create", "prueba", kServicio}).salida.find("FAILED 1072:"), std::string::npos);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  std::string carpeta = dir_ + "/scm/prueba";
  // The service's folder goes away once it stops, and the name can be installed again.
  EXPECT_TRUE(prueba::EsperaHasta([&] { return access(carpeta.c_str(), F_OK) != 0; }, kPlazo));
  Instala("prueba");
}

TEST_F(Servicios, OnlyRootOrTheServicesUserMayControlIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Instala("prueba");
  ASSERT_EQ(Sc({"start", "prueba"}).estado, 0);
  // The database stays readable to everyone; the control channel does not.
  chmod(dir_.c_str(), 0755);
  pid_t hijo = fork();
  if (hijo == 0) {
    // setgid must come first; after setuid the process no longer has the privilege to change its
    // group. Exit codes 10, 11 and 12 tell apart where the child failed; 0 means EACCES came as
    // expected.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    scm::Gestor g;
    scm::Servicio s;
    scm::EstadoProceso e;
    if (scm::AbreGestor(scm::Acceso::Lectura, g) != 0 || scm::Abre(g, "prueba", s) != 0) _exit(11);
    _exit(scm::EnviaControl(s, scm::kControlParar, e) == EACCES ? 0 : 12);
  }
  int st = 0;
  ASSERT_EQ(waitpid(hijo, &st, 0), hijo);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  // The refused control never reached the service, which still runs.
  EXPECT_FALSE(Anotado("control 1"));
  EXPECT_EQ(Estado("prueba").estado.estado, scm::Estado::EnMarcha);
  EXPECT_EQ(Sc({"stop", "prueba"}).estado, 0);
}

TEST_F(Servicios, StatusReportsReachSystemd) {
  Instala("prueba");
  // A socket standing in for systemd. Only the start run gets NOTIFY_SOCKET, yet the stop messages
  // arrive too.
  sitioservicio::Notificaciones systemd(dir_ + "/notify");
  ASSERT_EQ(Sc({"start", "prueba"}, {{"NOTIFY_SOCKET", systemd.ruta()}}).estado, 0);
  ASSERT_EQ(Sc({"stop", "prueba"}).estado, 0);
  std::vector<std::string> mensajes;
  // Collects messages until STOPPED or until 2 seconds pass without one.
  while (std::optional<std::string> m = systemd.Recibe(2s)) {
    mensajes.push_back(*m);
    if (m->find("STATUS=STOPPED") != std::string::npos) break;
  }
  const std::vector<std::string> esperados = {
      "STATUS=START_PENDING", "STATUS=START_PENDING", "READY=1\nSTATUS=RUNNING",
      "STOPPING=1\nSTATUS=STOP_PENDING", "STOPPING=1\nSTATUS=STOPPED"};
  EXPECT_EQ(mensajes, esperados);
}

TEST_F(Servicios, StartFailuresAndTheStartWait) {
  ASSERT_EQ(Sc({"create", "roto", "/nonexistent/programa"}).estado, 0);
  ASSERT_EQ(Sc({"create", "apagado", kServicio + " " + registro_, "--start", "disabled"}).estado, 0);
  Instala("lento", " --sin-marcha");
  struct Caso {
    const char* nombre;
    const char* codigo;
  };
  const Caso casos[] = {
      {"roto", "FAILED 2:"},           // the program is not there
      {"apagado", "FAILED 1058:"},     // disabled
      {"lento", "FAILED 1053:"},       // never leaves START_PENDING: the scaled wait runs out
  };
  for (const Caso& c : casos) {
    // MVL_TIMESCALE scales the start wait so that "lento" runs out of time within the test.
    Resultado r = Sc({"start", c.nombre}, {{"MVL_TIMESCALE", "100"}});
    EXPECT_EQ(r.estado, 1) << c.nombre << r.salida;
    EXPECT_NE(r.salida.find(c.codigo), std::string::npos) << c.nombre << " " << r.salida;
  }
  // The slow one runs on (as a service that hangs in its start does) and cannot take
  // controls yet.
  scm::EstadoProceso e = Estado("lento");
  EXPECT_EQ(e.estado.estado, scm::Estado::ArranquePendiente);
  EXPECT_GT(e.pid, 0);
  // A service still START_PENDING cannot take a stop: 1061.
  EXPECT_NE(Sc({"stop", "lento"}).salida.find("FAILED 1061:"), std::string::npos);
}

TEST_F(Servicios, InstalledRecordKeepsItsFields) {
  // The quoted program path contains a blank and is kept quoted in the record and in the unit.
  Resultado r = Sc({"create", "prueba", "\"/opt/con blanco/prog\" B", "--display", "MorvalePX B", "--start",
                    "auto", "--description", "primera"});
  ASSERT_EQ(r.estado, 0) << r.salida;
  ASSERT_EQ(Sc({"description", "prueba", "Permite llamadas de Morvale a trav\xC3\xA9s de una pasarela."}).estado, 0);
  r = Sc({"qc", "prueba"});
  ASSERT_EQ(r.estado, 0) << r.salida;
  for (const char* linea : {"START_TYPE         : 2   AUTO_START", "BINARY_PATH_NAME   : \"/opt/con blanco/prog\" B",
                            "DISPLAY_NAME       : MorvalePX B",
                            "DESCRIPTION        : Permite llamadas de Morvale a trav\xC3\xA9s de una pasarela.",
                            "SERVICE_START_NAME : LocalSystem"})
    EXPECT_NE(r.salida.find(linea), std::string::npos) << linea << "\n" << r.salida;
  r = Sc({"unit", "prueba"});
  ASSERT_EQ(r.estado, 0) << r.salida;
  EXPECT_NE(r.salida.find("ExecStart=\"/opt/con blanco/prog\" B\n"), std::string::npos) << r.salida;
  EXPECT_NE(r.salida.find("MVL_SCM_SERVICE=prueba"), std::string::npos) << r.salida;
  // Any text survives the record, line breaks and backslashes included.
  scm::Gestor g;
  scm::Servicio s;
  ASSERT_EQ(scm::AbreGestor(scm::Acceso::Total, g), 0);
  ASSERT_EQ(scm::Abre(g, "prueba", s), 0);
  // A real line break, a literal backslash-n, a lone backslash and a carriage return must all read
  // back unchanged.
  ASSERT_EQ(scm::Describe(s, "dos\nlineas \\n y \\ barra\r"), 0);
  scm::ConfigServicio c;
  ASSERT_EQ(scm::LeeConfig(s, c), 0);
  EXPECT_EQ(c.descripcion, "dos\nlineas \\n y \\ barra\r");
  EXPECT_EQ(c.nombreVisible, "MorvalePX B");
  // An account is the system's or a user of it.
  scm::ConfigServicio otra = Config("otra", "Otra", "", "/bin/true");
  otra.cuenta = "no-such-user-of-this-system";
  // An unknown account is refused with kCuentaInvalida and leaves no record file.
  EXPECT_EQ(scm::Crea(g, otra, s), scm::kCuentaInvalida);
  EXPECT_TRUE(prueba::LeeFichero(dir_ + "/scm/otra/servicio").empty());
  EXPECT_EQ(Sc({"--help"}).estado, 0);
  // An unknown command exits 2, unlike manager failures, which exit 1.
  EXPECT_EQ(Sc({"sin-orden"}).estado, 2);
}

TEST_F(Servicios, ConcurrentWritersNeverLeaveAHalfRecord) {
  scm::Gestor g;
  scm::Servicio s;
  ASSERT_EQ(scm::AbreGestor(scm::Acceso::Total, g), 0);
  // Every writer keeps the description at 3000 characters, so a torn or partial record shows as a
  // wrong size, a lost display name or a failed read.
  ASSERT_EQ(scm::Crea(g, Config("prueba", "Prueba", std::string(3000, 'x'), "/bin/true"), s), 0);
  std::atomic<bool> fin{false};
  std::atomic<int> malos{0};
  std::thread lector([&] {
    while (!fin) {
      scm::ConfigServicio c;
      if (scm::LeeConfig(s, c) != 0 || c.descripcion.size() != 3000 || c.nombreVisible != "Prueba") ++malos;
    }
  });
  std::vector<std::thread> escritores;
  for (char letra : {'a', 'b', 'c'})
    escritores.emplace_back([&, letra] {
      for (int i = 0; i < 100; ++i) EXPECT_EQ(scm::Describe(s, std::string(3000, letra)), 0);
    });
  for (auto& t : escritores) t.join();
  fin = true;
  lector.join();
  EXPECT_EQ(malos, 0);
  // No temporary file is left behind.
  EXPECT_EQ(Sc({"list"}).salida.find("tmp"), std::string::npos);
  EXPECT_EQ(access((dir_ + "/scm/prueba/servicio").c_str(), F_OK), 0);
}

// In-process: the dispatcher on the test's thread, a service main that asks for its
// own stop the way a program whose signal thread took SIGTERM does.
namespace propio {
std::mutex g_mutex;
std::condition_variable g_cv;
std::vector<uint32_t> g_controles;
std::vector<std::string> g_argumentos;
scm::HandleEstado g_handle = nullptr;
// Stays -1 unless Main reaches SolicitaParada.
int g_solicitud = -1;

// Records the control and reports STOP_PENDING under g_mutex, then wakes Main.
void Manejador(uint32_t control) {
  std::lock_guard lock(g_mutex);
  g_controles.push_back(control);
  scm::EstadoServicio e{scm::kTipoProcesoPropio, scm::Estado::ParadaPendiente};
  scm::InformaEstado(g_handle, e);
  g_cv.notify_all();
}

// Main holds g_mutex while it registers and requests its stop. wait_for releases the mutex, which
// lets the handler record the control; the wait is bounded at 20 s.
void Main(int argc, char** argv) {
  std::unique_lock lock(g_mutex);
  g_argumentos.assign(argv, argv + argc);
  g_handle = scm::RegistraManejador("propio", Manejador);
  if (g_handle == nullptr) return;
  scm::EstadoServicio e{scm::kTipoProcesoPropio, scm::Estado::EnMarcha, scm::kAceptaParar};
  scm::InformaEstado(g_handle, e);
  g_solicitud = scm::SolicitaParada();
  g_cv.wait_for(lock, 20s, [] { return !g_controles.empty(); });
  e.estado = scm::Estado::Parado;
  e.codigoSalidaServicio = 5;
  scm::InformaEstado(g_handle, e);
}
}  // namespace propio

TEST_F(Servicios, DispatcherInProcessTakesARequestedStop) {
  scm::Gestor g;
  scm::Servicio s;
  ASSERT_EQ(scm::AbreGestor(scm::Acceso::Total, g), 0);
  ASSERT_EQ(scm::Crea(g, Config("propio", "Propio", "", "/bin/true"), s), 0);
  setenv(scm::kVarServicio, "propio", 1);
  // The name passed here differs from the variable's. The arguments show the service is "propio",
  // taken from kVarServicio.
  EXPECT_EQ(scm::ArrancaDespachador("otro nombre", propio::Main), 0);
  // The dispatcher removed the variable from the process environment.
  EXPECT_EQ(getenv(scm::kVarServicio), nullptr);
  EXPECT_EQ(propio::g_solicitud, 0);
  EXPECT_EQ(propio::g_argumentos, std::vector<std::string>{"propio"});
  EXPECT_EQ(propio::g_controles, std::vector<uint32_t>{scm::kControlParar});
  scm::EstadoProceso e;
  ASSERT_EQ(scm::Consulta(s, e), 0);
  EXPECT_EQ(e.estado.estado, scm::Estado::Parado);
  EXPECT_EQ(e.estado.codigoSalidaServicio, 5u);
  // Once the dispatcher returned, its handle and the stop request are refused.
  EXPECT_EQ(scm::SolicitaParada(), scm::kSinGestor);
  // A handle kept after the dispatcher returned is refused with EBADF, and its control file is
  // gone.
  EXPECT_EQ(scm::InformaEstado(propio::g_handle, e.estado), EBADF);
  EXPECT_EQ(access((dir_ + "/scm/propio/control").c_str(), F_OK), -1);
}

// A service writes STOPPED and ends at once.  A status read just before that write,
// whose writer is then found gone, must not pass for a process that died unreported:
// the manager reads the status again once the writer is gone, and its last report
// is what it shows.  Many ends, each watched by reads as fast as they come.
TEST(EstadoServicio, AStatusReadAsItsServiceEndsShowsItsLastReport) {
  prueba::DirTemporal dir;
  namespace in = scm::interno;
  const std::string ruta = in::Ruta(dir.ruta(), in::kArchivoEstado);
  for (int vuelta = 0; vuelta < 200; ++vuelta) {
    // Used only for ordering. The child closes its write end after the STOP_PENDING write, so the
    // parent's read returns 0 then.
    int listo[2];
    ASSERT_EQ(pipe(listo), 0);
    const pid_t hijo = fork();
    ASSERT_GE(hijo, 0);
    if (hijo == 0) {
      close(listo[0]);
      scm::EstadoServicio e;
      e.estado = scm::Estado::ParadaPendiente;
      const uint64_t inicio = in::InicioProceso(getpid());
      in::EscribeAtomico(ruta, in::FormateaEstado(e, getpid(), inicio));
      close(listo[1]);  // the pending stop is written: the parent starts reading
      e.estado = scm::Estado::Parado;
      e.codigoSalidaServicio = 9;
      in::EscribeAtomico(ruta, in::FormateaEstado(e, getpid(), inicio));
      _exit(0);
    }
    close(listo[1]);
    char c;
    ASSERT_EQ(read(listo[0], &c, 1), 0);
    close(listo[0]);
    scm::EstadoProceso visto;
    // Every read up to STOPPED must avoid kProcesoAbortado, even when the child has already exited
    // between the two writes.
    do {
      ASSERT_EQ(in::LeeEstado(dir.ruta(), visto), 0);
      ASSERT_NE(visto.estado.codigoSalidaWin32, static_cast<uint32_t>(scm::kProcesoAbortado)) << "end " << vuelta;
    } while (visto.estado.estado != scm::Estado::Parado);
    EXPECT_EQ(visto.estado.codigoSalidaServicio, 9u);
    int st;
    // Reaps each child, so 200 rounds leave no zombies.
    ASSERT_EQ(waitpid(hijo, &st, 0), hijo);
  }
}

TEST(Notifica, AbstractAndPathSocketsAndNothingWithoutOne) {
  // A leading '@' names an abstract socket. The zeroed sun_path[0] stands for it, and the address
  // length counts the name's full size, '@' slot included.
  std::string nombre = "@mvl_prueba_" + std::to_string(getpid());
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un dir{};
  dir.sun_family = AF_UNIX;
  memcpy(dir.sun_path + 1, nombre.c_str() + 1, nombre.size() - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&dir), static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + nombre.size())), 0);
  // Returns 1 once the 7-byte message is sent. An empty name returns 0 and a relative path returns
  // -EINVAL.
  EXPECT_EQ(sd::Notifica(nombre, "READY=1"), 1);
  char buf[64] = {};
  EXPECT_EQ(recv(fd, buf, sizeof buf, MSG_DONTWAIT), 7);
  EXPECT_STREQ(buf, "READY=1");
  close(fd);
  EXPECT_EQ(sd::Notifica("", "READY=1"), 0);
  EXPECT_EQ(sd::Notifica("relativo", "READY=1"), -EINVAL);
  EXPECT_LT(sd::Notifica("/nonexistent/notify", "READY=1"), 0);
}

TEST(NombreServicio, OnlyNamesThatStayInTheDatabase) {
  const std::pair<const char*, int> casos[] = {
      {"mvlproxyserv", 1}, {"mvlproxyservB", 1}, {"a-b_c.d", 1}, {"x", 1},
      {"", 0},                     // empty
      {"..", 0}, {"a..b", 0},      // parent references
      {".oculto", 0},              // hidden file, and '.' itself
      {"a/b", 0}, {"/abs", 0},     // directories
      {"con blanco", 0}, {"tab\t", 0}, {"nl\n", 0}, {"comilla\"", 0}, {"ñ", 0},
  };
  for (const auto& [nombre, valido] : casos) EXPECT_EQ(scm::NombreValido(nombre), valido) << nombre;
  // 256 characters is the longest name accepted; 257 is refused.
  EXPECT_EQ(scm::NombreValido(std::string(256, 'a')), 1);
  EXPECT_EQ(scm::NombreValido(std::string(257, 'a')), 0);
}

TEST(LineaComandos, BlanksSeparateAndQuotesGroup) {
  using V = std::vector<std::string>;
  // An unclosed quote or an empty program yields no parts, so there is nothing to launch.
  const std::pair<const char*, V> casos[] = {
      {"/opt/m/mvlproxyserv", V{"/opt/m/mvlproxyserv"}},
      {"/opt/m/mvlproxyserv B", V{"/opt/m/mvlproxyserv", "B"}},
      {"  /a   b\tc ", V{"/a", "b", "c"}},
      {"\"/opt/con blanco/prog\" B", V{"/opt/con blanco/prog", "B"}},
      {"/a \"\"", V{"/a", ""}},
      {"/a \"sin cerrar", V{}},   // meaning unknown: nothing to launch
      {"", V{}},
      {"\"\" b", V{}},            // no program
  };
  for (const auto& [linea, partes] : casos) EXPECT_EQ(scm::PartesLineaComandos(linea), partes) << linea;
}

TEST(Unidad, SystemdUnitOfAnInstalledService) {
  scm::ConfigServicio c;
  c.nombre = "mvlproxyservB";
  c.nombreVisible = "MorvalePX B 100%";
  c.lineaComandos = "\"/opt/con blanco/mvlproxyserv\" B";
  c.arranque = scm::TipoArranque::Automatico;
  std::string u;
  ASSERT_EQ(mvlsc::TextoUnidad(c, "/var/lib/morvale/scm", u), 0);
  // '%' is doubled in Description. An automatic start adds the [Install] section with WantedBy.
  for (const char* linea : {"Type=notify\n", "Description=MorvalePX B 100%%\n",
                            "ExecStart=\"/opt/con blanco/mvlproxyserv\" B\n",
                            "Environment=MVL_SCM_SERVICE=mvlproxyservB MVL_SCM_DIR=/var/lib/morvale/scm\n",
                            "WantedBy=multi-user.target\n"})
    EXPECT_NE(u.find(linea), std::string::npos) << linea << "\n" << u;
  c.arranque = scm::TipoArranque::Manual;
  ASSERT_EQ(mvlsc::TextoUnidad(c, "/d", u), 0);
  // A manual start writes no [Install] section.
  EXPECT_EQ(u.find("[Install]"), std::string::npos);
  c.lineaComandos = "/a\nb";
  // A line break in the command line cannot go into the unit: EINVAL.
  EXPECT_EQ(mvlsc::TextoUnidad(c, "/d", u), EINVAL);

  // Words with a blank, a quote or a backslash are quoted with escapes, '%' and '$' are doubled,
  // and an empty word becomes "".
  const std::pair<const char*, const char*> palabras[] = {
      {"simple", "simple"}, {"con blanco", "\"con blanco\""}, {"100%", "100%%"},
      {"$HOME", "$$HOME"}, {"a\"b", "\"a\\\"b\""}, {"a\\b", "\"a\\\\b\""}, {"", "\"\""}};
  for (const auto& [p, q] : palabras) EXPECT_EQ(mvlsc::PalabraSystemd(p), q) << p;
}

// The package's gateway service: sandboxed to its working folder and its folder of
// the database, run as its user, restarted when it fails, reloaded only once its
// own check accepts the files.  A user's home or a temporary folder stays reachable.
TEST(Unidad, TheUnitWritesOnlyItsFoldersRunsAsTheRecordsUserAndChecksBeforeAReload) {
  scm::ConfigServicio c;
  c.nombre = "mvlproxyserv";
  c.lineaComandos = "/var/lib/morvale/mvlproxyserv/mvlproxyserv";
  c.cuenta = "morvale";
  std::string u;
  ASSERT_EQ(mvlsc::TextoUnidad(c, "/var/lib/morvale/scm", u), 0);
  // The writable paths are the program's own folder and the service's folder under the database
  // directory.
  for (const char* linea : {"Documentation=man:mvlproxyserv(8) man:mvlproxy.cfg(5)\n",
                            "ExecReload=/var/lib/morvale/mvlproxyserv/mvlproxyserv --check /var/lib/morvale/mvlproxyserv\n"
                            "ExecReload=/bin/kill -HUP $MAINPID\n",
                            "Restart=on-failure\n", "User=morvale\n", "NoNewPrivileges=yes\n",
                            "ProtectSystem=strict\n",
                            "ReadWritePaths=/var/lib/morvale/mvlproxyserv /var/lib/morvale/scm/mvlproxyserv\n",
                            "ProtectHome=yes\n", "PrivateTmp=yes\n",
                            "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK\n",
                            "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n", "AmbientCapabilities=CAP_NET_BIND_SERVICE\n"})
    EXPECT_NE(u.find(linea), std::string::npos) << linea << "\n" << u;

  // The system's account: root's own service, no user to become, no capability to add.
  c.cuenta = scm::kCuentaSistema;
  c.nombre = "otro";
  c.lineaComandos = "/home/sitio/otro";
  ASSERT_EQ(mvlsc::TextoUnidad(c, "/d", u), 0);
  for (const char* falta : {"User=", "AmbientCapabilities=", "Documentation=", "ExecReload=", "ProtectHome=yes"})
    EXPECT_EQ(u.find(falta), std::string::npos) << falta << "\n" << u;
  // A program under /home leaves home read-only rather than hidden, and its folder is writable.
  EXPECT_NE(u.find("ProtectHome=read-only\nPrivateTmp=yes\n"), std::string::npos) << u;
  EXPECT_NE(u.find("ReadWritePaths=/home/sitio /d/otro\n"), std::string::npos) << u;
  // A program under /tmp gets no PrivateTmp, so its folder stays reachable.
  c.lineaComandos = "/tmp/sitio/otro";
  ASSERT_EQ(mvlsc::TextoUnidad(c, "/d", u), 0);
  EXPECT_EQ(u.find("PrivateTmp="), std::string::npos) << u;
  EXPECT_NE(u.find("ReadWritePaths=/tmp/sitio /d/otro\n"), std::string::npos) << u;
}

}  // namespace
