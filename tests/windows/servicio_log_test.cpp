// The log-server service under the system's own service manager: mvlproxylogserv.exe
// starts bitasrv.exe of its folder as a hidden child (CreateProcess, detached, no
// window), bitasrv.exe loads libmensa.dll through its import library and answers the
// state, journal and configuration queries of a console over its queue while the
// console gateway of the same folder runs, and the service's stop ends bitasrv.exe
// (TerminateProcess, waited for).  The process list shows bitasrv.exe while the
// service runs and no more after.  That it has no window cannot be seen under Wine,
// which shows no window to anyone here: its parent, folder and DLL are checked.  One service name for every case: they run one at
// a time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <filesystem>

#include "tests/support/pasarela.h"
#include "tests/support/red.h"
#include "tests/support/sitio.h"
#include "tests/windows/sitio_windows.h"

namespace {

using namespace sitiowindows;
using sitioservicio::EnOrden;
using sitioservicio::Mensajes;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kServicio = "mvlproxylogserv";

// The process that started `pid`, 0 when it is not listed.
DWORD Padre(pid_t pid) {
  HANDLE foto = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (foto == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32 e{};
  e.dwSize = sizeof e;
  DWORD padre = 0;
  for (BOOL hay = Process32First(foto, &e); hay; hay = Process32Next(foto, &e))
    if (e.th32ProcessID == static_cast<DWORD>(pid)) padre = e.th32ParentProcessID;
  CloseHandle(foto);
  return padre;
}

bool MismoFichero(const std::string& a, const std::string& b) {
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

class ServicioLogWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    programa_ = sitio_.Copia("mvlproxylogserv.exe");
    bitasrv_ = sitio_.Copia("bitasrv.exe");
    sitio_.Copia("libmensa.dll");
    // The log server's queue on a port of its own, never the site's default.
    puerto_ = prueba::PuertoLibre(prueba::Alcance::kTodas);
    sitio_.Escribe("bitasrv.cfg", "PUERTO=" + std::to_string(puerto_) + "\n");
    Resultado r = sitio_.Ejecuta(programa_, {"install"});
    sitio_.Instalado(kServicio);
    ASSERT_EQ(prueba::ComoTexto(r.salida), "Intentando instalar el servicio mvlproxylogserv...\nServicio Instalado\n");
  }

  // The log server started from the site's folder, 0 while none runs.
  pid_t ServidorLog() const {
    const std::vector<pid_t> pids = ProcesosDe(bitasrv_);
    return pids.empty() ? 0 : pids.front();
  }

  // mvlconsulta.exe against the site's log server.
  Resultado Consulta(const std::vector<std::string>& args) {
    std::vector<std::string> todos = {"--port", std::to_string(puerto_)};
    todos.insert(todos.end(), args.begin(), args.end());
    return sitio_.Ejecuta(prueba::Programa("mvlconsulta"), todos);
  }

  std::vector<std::string> Actividad() const { return Mensajes(sitio_.Lee("mvlproxylogserv.out")); }
  std::string Inicio() const { return "***********Inicio del Servicio(" + programa_ + ").***********."; }

  Sitio sitio_;
  std::string programa_;
  std::string bitasrv_;
  uint16_t puerto_ = 0;
};

TEST_F(ServicioLogWindows, RunsBitasrvHiddenWhichAnswersTheQueriesAndEndsItOnStop) {
  const scm::ConfigServicio config = Config(kServicio);
  EXPECT_EQ(config.nombreVisible, "MorvalePX Log");
  EXPECT_EQ(config.descripcion, "Consultas de la actividad de la pasarela Morvale PX");

  // The console gateway of the same folder, so that the log server has a running
  // gateway, its journal and its configuration to tell.
  e2e::Oyente host;
  const uint16_t puerto = prueba::PuertoLibre();
  const std::string cfg = e2e::Seccion(puerto, {e2e::Local(host.puerto())});
  sitio_.Escribe("mvlproxy.cfg", cfg);
  prueba::Proceso::Opciones op;
  op.dir = sitio_.dir();
  op.etiqueta = "consola";
  prueba::Proceso pasarela(prueba::Programa("mvlproxy"), {}, op);
  ASSERT_TRUE(prueba::EsperaTexto(sitio_.En("log.txt"), "LISTEN [127.0.0.1:" + std::to_string(puerto) + "]", kPlazo))
      << pasarela.Errores();

  // Start parameters reach the service main after its name: -l2 for the log server,
  // -x reported and ignored.
  Resultado r = sitio_.Sistema("sc.exe", {"start", kServicio, "-l2", "-x"});
  ASSERT_EQ(r.estado, 0) << r.salida << r.errores;
  ASSERT_TRUE(EsperaEstado(kServicio, scm::Estado::EnMarcha));
  const pid_t servicio = Estado(kServicio).pid;
  pid_t bitasrv = 0;
  ASSERT_TRUE(prueba::EsperaHasta([&] { return (bitasrv = ServidorLog()) != 0; }, kPlazo))
      << "bitasrv.exe of the site is not running:\n"
      << sitio_.Lee("mvlproxylogserv.out");
  ASSERT_TRUE(prueba::EsperaTexto(sitio_.En("mvlproxylogserv.out"), "Se arranca el Servidor BitaSrv", kPlazo));
  EXPECT_TRUE(EnOrden(Actividad(), {Inicio(), "ENV(MVL_DBGL=2).", "OPT(x) invalida.", "Se arranca el Servidor BitaSrv.."}));

  // The service's child, working in the service's folder (its level log is there,
  // at the level the start parameter gave), with the folder's libmensa.dll loaded.
  EXPECT_EQ(Padre(bitasrv), static_cast<DWORD>(servicio));
  EXPECT_TRUE(prueba::EsperaTexto(sitio_.En("bitasrv.log"), "Puerto BITASRV: " + std::to_string(puerto_), kPlazo));
  const std::vector<std::string> modulos = Modulos(bitasrv);
  EXPECT_TRUE(std::any_of(modulos.begin(), modulos.end(),
                          [&](const std::string& m) { return MismoFichero(m, sitio_.En("libmensa.dll")); }))
      << ::testing::PrintToString(modulos);

  // A console's three queries, each answered over the queue.
  r = Consulta({"--state"});
  EXPECT_EQ(r.estado, 0) << r.salida << r.errores;
  EXPECT_THAT(r.salida, HasSubstr("running"));
  r = Consulta({"--cfg"});
  EXPECT_EQ(r.estado, 0) << r.salida << r.errores;
  EXPECT_THAT(prueba::ComoTexto(r.salida), HasSubstr(cfg));
  r = Consulta({"--log"});
  EXPECT_EQ(r.estado, 0) << r.salida << r.errores;
  EXPECT_THAT(r.salida, HasSubstr("LISTEN [127.0.0.1:" + std::to_string(puerto) + "]"));

  r = sitio_.Sistema("sc.exe", {"stop", kServicio});
  EXPECT_EQ(r.estado, 0) << r.salida << r.errores;
  ASSERT_TRUE(EsperaEstado(kServicio, scm::Estado::Parado));
  EXPECT_EQ(Estado(kServicio).estado.codigoSalidaWin32, 0u);
  // Ended and waited for before STOPPED: gone from the process list.
  EXPECT_FALSE(prueba::Vivo(bitasrv));
  EXPECT_EQ(ServidorLog(), 0);
  EXPECT_TRUE(prueba::EsperaHasta([&] { return !prueba::Vivo(servicio); }, kPlazo));
  EXPECT_TRUE(EnOrden(Actividad(), {"Se para el Servidor de LOG..", "Servicio parado.",
                                    "Fin FuncionActividadServicioMorvale.",
                                    "***********Fin del Servicio (Actividad).***********."}));
  // No one answers on the queue any more.
  EXPECT_EQ(Consulta({"--state"}).estado, 3);

  r = sitio_.Ejecuta(programa_, {"remove"});
  EXPECT_EQ(prueba::ComoTexto(r.salida), "Intentando eliminar el servicio mvlproxylogserv...\nServicio Eliminado\n");
}

// The service does not outlive its log server, nor run without one: either way it
// stops by itself with exit code 0 and says why.
TEST_F(ServicioLogWindows, WhenBitasrvEndsOrCannotStartTheServiceStops) {
  struct Caso {
    std::string nombre;
    bool programa;  // bitasrv.exe is in the folder (and is then ended from outside)
    std::vector<std::string> actividad;
  };
  const Caso casos[] = {
      {"ended from outside", true,
       {"Se arranca el Servidor BitaSrv..", "[BitaSrv]: Service stopped..", "Se para el Servidor de LOG..",
        "El thread ha finalizado.", "Fin FuncionActividadServicioMorvale.",
        "***********Fin del Servicio (Actividad).***********."}},
      // No child, so no stop hook.
      {"missing", false,
       {"[CreateProcess][bitasrv.exe]:last error=2..", "El thread ha finalizado.",
        "Fin FuncionActividadServicioMorvale.", "***********Fin del Servicio (Actividad).***********."}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    std::filesystem::remove(sitio_.En("mvlproxylogserv.out"));
    if (!c.programa) std::filesystem::remove(bitasrv_);
    // sc.exe may find it RUNNING or already STOPPED; the activity file tells the course.
    sitio_.Sistema("sc.exe", {"start", kServicio});
    if (c.programa) {
      pid_t bitasrv = 0;
      ASSERT_TRUE(prueba::EsperaHasta([&] { return (bitasrv = ServidorLog()) != 0; }, kPlazo));
      HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(bitasrv));
      ASSERT_NE(h, nullptr);
      EXPECT_TRUE(TerminateProcess(h, 1));
      CloseHandle(h);
    }
    ASSERT_TRUE(EsperaEstado(kServicio, scm::Estado::Parado));
    ASSERT_TRUE(prueba::EsperaTexto(sitio_.En("mvlproxylogserv.out"), "Fin del Servicio", kPlazo));
    EXPECT_EQ(Estado(kServicio).estado.codigoSalidaWin32, 0u);
    std::vector<std::string> esperadas = {Inicio()};
    esperadas.insert(esperadas.end(), c.actividad.begin(), c.actividad.end());
    EXPECT_TRUE(EnOrden(Actividad(), esperadas));
    if (!c.programa) {
      EXPECT_THAT(sitio_.Lee("mvlproxylogserv.out"), Not(HasSubstr("Se para el Servidor de LOG")));
    }
    EXPECT_EQ(ServidorLog(), 0);
  }
}

}  // namespace
