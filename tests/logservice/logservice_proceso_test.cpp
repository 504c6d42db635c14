// The log-server service end to end: mvlproxylogserv installed and started through
// mvlsc, running the real bitasrv from its own directory, on a site of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <unistd.h>

#include "common/sockets/sockets.h"
#include "platform/procesos.h"
#include "tests/support/sitio.h"
#include "tests/support/red.h"

namespace {

using namespace sitioservicio;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kServicio = "mvlproxylogserv";

class ServicioLog : public ::testing::Test {
 protected:
  void SetUp() override {
    programa_ = sitio_.Copia(kServicio);
    // The log server's queue on a port of its own, never the site's default.
    puerto_ = prueba::PuertoLibre();
    sitio_.EscribeBin("bitasrv.cfg", "PUERTO=" + std::to_string(puerto_) + "\n");
  }

  void Instala() {
    Resultado r = sitio_.Ejecuta(programa_, {"install"});
    ASSERT_EQ(r.estado, 0);
    ASSERT_EQ(r.salida, "Intentando instalar el servicio mvlproxylogserv...\nServicio Instalado\n");
  }

  // The log server started from the site's directory, 0 when none runs.
  pid_t PidServidorLog() const {
    const std::string bitasrv = std::filesystem::weakly_canonical(sitio_.EnBin("bitasrv")).string();
    for (const auto& p : procesos::Lista())
      if (p.ejecutable == bitasrv && prueba::Vivo(p.pid)) return p.pid;
    return 0;
  }

  pid_t EsperaServidorLog() const {
    pid_t pid = 0;
    prueba::EsperaHasta([&] { return (pid = PidServidorLog()) != 0; }, kPlazo);
    return pid;
  }

  // The environment a process started with, one "NAME=value" each.
  static std::vector<std::string> Entorno(pid_t pid) {
    const std::string bloque = prueba::LeeFichero("/proc/" + std::to_string(pid) + "/environ");
    std::vector<std::string> r;
    for (std::size_t p = 0, fin; p < bloque.size(); p = fin + 1) {
      fin = bloque.find('\0', p);
      if (fin == std::string::npos) fin = bloque.size();
      r.push_back(bloque.substr(p, fin - p));
    }
    return r;
  }

  std::vector<std::string> Actividad() const { return Mensajes(sitio_.LeeBin("mvlproxylogserv.out")); }
  std::string Inicio() const { return "***********Inicio del Servicio(" + programa_ + ").***********."; }

  Sitio sitio_;
  std::string programa_;
  uint16_t puerto_ = 0;
};

TEST_F(ServicioLog, InstallKeepsItsOwnNamesWhateverTheThirdWord) {
  Resultado r = sitio_.Ejecuta(programa_, {"install", "B"});
  EXPECT_EQ(r.estado, 0);
  EXPECT_EQ(r.salida, "Intentando instalar el servicio mvlproxylogserv...\nServicio Instalado\n");
  scm::ConfigServicio config;
  ASSERT_EQ(sitio_.Config(kServicio, config), 0);
  EXPECT_EQ(config.nombreVisible, "MorvalePX Log");
  EXPECT_EQ(config.descripcion, "Consultas de la actividad de la pasarela Morvale PX");
  EXPECT_EQ(config.lineaComandos, programa_ + " B");
  EXPECT_EQ(config.arranque, scm::TipoArranque::Automatico);
  EXPECT_EQ(config.cuenta, "LocalSystem");
  r = sitio_.Ejecuta(programa_, {"remove"});
  EXPECT_EQ(r.salida, "Intentando eliminar el servicio mvlproxylogserv...\nServicio Eliminado\n");
}

TEST_F(ServicioLog, StartsTheLogServerWithItsLevelAndEndsItOnStop) {
  sitio_.Copia("bitasrv");
  Instala();
  Resultado r = sitio_.Sc({"start", kServicio, "-l3", "-x"});
  ASSERT_EQ(r.estado, 0) << r.salida;
  EXPECT_THAT(r.salida, HasSubstr("RUNNING"));
  const pid_t servicio = sitio_.Estado(kServicio).pid;

  const pid_t bitasrv = EsperaServidorLog();
  ASSERT_GT(bitasrv, 0) << sitio_.LeeBin("mvlproxylogserv.out");
  // The log server inherited the level and runs in the service's directory.  Its
  // program file shows in /proc a moment before its environment does (the kernel
  // names the new program before it lays out its arguments), so the environment is
  // waited for, not read once.
  std::vector<std::string> entorno;
  prueba::EsperaHasta([&] { return !(entorno = Entorno(bitasrv)).empty(); }, kPlazo);
  EXPECT_THAT(entorno, ::testing::Contains("MVL_DBGL=3"));
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(bitasrv) + "/cwd"),
            std::filesystem::canonical(sitio_.bin()));
  Socket cola(prueba::ConectaCuando(puerto_, kPlazo));
  EXPECT_TRUE(cola.valido()) << "the log server does not listen on its queue port";
  EXPECT_TRUE(prueba::EsperaTexto(sitio_.EnBin("bitasrv.log"), "Puerto BITASRV: " + std::to_string(puerto_), kPlazo));
  ASSERT_TRUE(prueba::EsperaTexto(sitio_.EnBin("mvlproxylogserv.out"), "Se arranca el Servidor BitaSrv", kPlazo));
  EXPECT_TRUE(EnOrden(Actividad(), {Inicio(), "ENV(MVL_DBGL=3).", "OPT(x) invalida.", "Se arranca el Servidor BitaSrv.."}));

  r = sitio_.Sc({"stop", kServicio});
  EXPECT_EQ(r.estado, 0) << r.salida;
  EXPECT_THAT(r.salida, HasSubstr("STOPPED"));
  EXPECT_TRUE(sitio_.EsperaParado(kServicio, servicio));
  EXPECT_TRUE(prueba::EsperaHasta([&] { return !prueba::Vivo(bitasrv); }, kPlazo));
  EXPECT_TRUE(EnOrden(Actividad(), {"Se para el Servidor de LOG..", "Servicio parado.",
                                    "Fin FuncionActividadServicioMorvale.",
                                    "***********Fin del Servicio (Actividad).***********."}));
  EXPECT_EQ(sitio_.Estado(kServicio).estado.codigoSalidaWin32, 0u);
}

TEST_F(ServicioLog, WhenTheLogServerEndsTheServiceStopsWithExitCode0) {
  sitio_.Copia("bitasrv");
  Instala();
  // Killed from outside, or ended by its own stop signal: the service is not
  // started again, it stops.
  for (int senal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(senal);
    std::filesystem::remove(sitio_.EnBin("mvlproxylogserv.out"));
    Resultado r = sitio_.Sc({"start", kServicio});
    ASSERT_EQ(r.estado, 0) << r.salida;
    const pid_t servicio = sitio_.Estado(kServicio).pid;
    const pid_t bitasrv = EsperaServidorLog();
    ASSERT_GT(bitasrv, 0);
    ASSERT_TRUE(prueba::EsperaTexto(sitio_.EnBin("mvlproxylogserv.out"), "Se arranca el Servidor BitaSrv", kPlazo));
    ASSERT_EQ(kill(bitasrv, senal), 0);
    ASSERT_TRUE(sitio_.EsperaParado(kServicio, servicio));
    EXPECT_EQ(sitio_.Estado(kServicio).estado.codigoSalidaWin32, 0u);
    EXPECT_TRUE(EnOrden(Actividad(), {"[BitaSrv]: Service stopped..", "Se para el Servidor de LOG..",
                                      "El thread ha finalizado.", "Fin FuncionActividadServicioMorvale.",
                                      "***********Fin del Servicio (Actividad).***********."}));
    EXPECT_EQ(PidServidorLog(), 0);
  }
}

TEST_F(ServicioLog, WithoutTheLogServerProgramTheServiceRunsThenStopsAtOnce) {
  Instala();
  Notificaciones avisos(sitio_.base() + "/notify");
  // mvlsc may see RUNNING or already STOPPED; the reports tell the whole course.
  sitio_.Sc({"start", kServicio}, {{"NOTIFY_SOCKET", avisos.ruta()}});
  EXPECT_EQ(avisos.Hasta("STOPPED"), (std::vector<std::string>{"START_PENDING", "RUNNING", "STOPPED"}));
  ASSERT_TRUE(prueba::EsperaTexto(sitio_.EnBin("mvlproxylogserv.out"), "Fin del Servicio", kPlazo));
  EXPECT_TRUE(EnOrden(Actividad(), {Inicio(), "[CreateProcess][bitasrv]:last error=2..", "El thread ha finalizado.",
                                    "Fin FuncionActividadServicioMorvale.",
                                    "***********Fin del Servicio (Actividad).***********."}));
  // No child, so no stop hook.
  EXPECT_THAT(sitio_.LeeBin("mvlproxylogserv.out"), Not(HasSubstr("Se para el Servidor de LOG.")));
  EXPECT_EQ(sitio_.Estado(kServicio).estado.codigoSalidaWin32, 0u);
  EXPECT_TRUE(prueba::EsperaHasta([&] { return sitio_.Estado(kServicio).pid == 0; }, kPlazo));
}

}  // namespace
