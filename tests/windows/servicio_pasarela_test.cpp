// The gateway service under the system's own service manager: mvlproxyserv.exe
// installs itself, its settings are put in the registry with reg.exe, sc.exe starts
// it, a partner's call goes through it, it is paused and continued (ControlService),
// sc.exe stops it and it removes itself; the activity file tells the course.  The
// test plays the partners and the host, and is the Wine process that keeps a
// service's Wine alive while it runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

constexpr const char* kServicio = "mvlproxyserv";
constexpr const char* kClave = "HKLM\\SOFTWARE\\MORVALE\\mvlproxyserv";

// A partner's call through the gateway on `puerto` to the host listening on `host`:
// the host gets the encapsulated record with the partner's user data, bytes go both
// ways, and the partner's close reaches the host as release record 5, byte for byte.
::testing::AssertionResult Llamada(uint16_t puerto, e2e::Oyente& host, const std::string& ida,
                                   const std::string& vuelta) {
  Socket socio(prueba::Conecta(puerto));
  if (!socio.valido()) return ::testing::AssertionFailure() << "the gateway refused the partner";
  const std::string datos = e2e::DatosUsuario("A1234567B", "B7123456X", "APPLI1");
  if (!prueba::EnviaTodo(socio.fd(), datos)) return ::testing::AssertionFailure() << "user data not sent";
  Socket h = host.Acepta(kPlazo);
  if (!h.valido()) return ::testing::AssertionFailure() << "the host got no call";
  const std::string registro = prueba::RecibeN(h.fd(), 112, kPlazo);
  if (registro.size() != 112 || registro.substr(4, 20) != datos)
    return ::testing::AssertionFailure() << "the host got " << registro.size() << " bytes of its record";
  if (!prueba::EnviaTodo(socio.fd(), ida) || prueba::RecibeN(h.fd(), ida.size(), kPlazo) != ida)
    return ::testing::AssertionFailure() << "partner to host not relayed";
  if (!prueba::EnviaTodo(h.fd(), vuelta) || prueba::RecibeN(socio.fd(), vuelta.size(), kPlazo) != vuelta)
    return ::testing::AssertionFailure() << "host to partner not relayed";
  socio.cierra();
  const std::string fin = prueba::RecibeHastaCierre(h.fd(), kPlazo);
  if (fin != e2e::Liberacion(5))
    return ::testing::AssertionFailure() << "the host got " << fin.size() << " bytes after the partner's close";
  return ::testing::AssertionSuccess();
}

TEST(ServicioPasarelaWindows, InstallRegistryStartCallPauseContinueStopRemove) {
  Sitio sitio;
  const std::string programa = sitio.Copia("mvlproxyserv.exe");
  e2e::Oyente host;
  const uint16_t puerto = prueba::PuertoLibre();
  sitio.Escribe("mvlproxy.cfg", e2e::Seccion(puerto, {e2e::Local(host.puerto())}));

  // install: an automatic service of the system's account that runs this program.
  Resultado r = sitio.Ejecuta(programa, {"install"});
  sitio.Instalado(kServicio);
  EXPECT_EQ(r.estado, 0);
  EXPECT_EQ(prueba::ComoTexto(r.salida), "Intentando instalar el servicio mvlproxyserv...\nServicio Instalado\n");
  const scm::ConfigServicio config = Config(kServicio);
  EXPECT_EQ(config.nombreVisible, "MorvalePX");
  EXPECT_EQ(config.lineaComandos, programa);
  EXPECT_EQ(config.arranque, scm::TipoArranque::Automatico);
  EXPECT_EQ(config.descripcion, "Permite llamadas de Morvale a través de una pasarela.");

  // The settings, as an administrator puts them; HostActivo 0 sets nothing.
  for (const auto& [valor, numero] : std::vector<std::pair<std::string, std::string>>{
           {"NivelLog", "2"}, {"TiempoComprobacionCfg", "1"}, {"HostActivo", "0"}, {"ComprobarDNS", "0"}}) {
    r = sitio.Sistema("reg.exe", {"add", kClave, "/v", valor, "/t", "REG_DWORD", "/d", numero, "/f"});
    ASSERT_EQ(r.estado, 0) << valor << ": " << r.salida << r.errores;
  }

  r = sitio.Sistema("sc.exe", {"start", kServicio});
  ASSERT_EQ(r.estado, 0) << r.salida << r.errores;
  ASSERT_TRUE(EsperaEstado(kServicio, scm::Estado::EnMarcha));
  const pid_t pid = Estado(kServicio).pid;
  EXPECT_GT(pid, 0);
  ASSERT_TRUE(prueba::EsperaTexto(sitio.En("log.txt"), "LISTEN [127.0.0.1:" + std::to_string(puerto) + "]", kPlazo))
      << sitio.Lee("log.txt") << sitio.Lee("mvlproxyserv.out");

  // Each registry value became its variable, with its activity line, and the gateway
  // took them (level 2 lines, the watcher's period).
  EXPECT_TRUE(EnOrden(Mensajes(sitio.Lee("mvlproxyserv.out")),
                      {"***********Inicio del Servicio(" + programa + ").***********.", "ENV(MVL_DBGL=2).",
                       "ENV(TCHECK_CFG=1).", "ENV(CHECK_DNS=0)."}));
  EXPECT_THAT(sitio.Lee("mvlproxyserv.out"), Not(HasSubstr("HOST_ACT")));
  EXPECT_TRUE(prueba::EsperaTexto(sitio.En("mvlproxyserv.log"), "[ProxyTh][getenv][TCHECK_CFG=1]", kPlazo))
      << sitio.Lee("mvlproxyserv.log");
  EXPECT_THAT(sitio.Lee("log.txt"), HasSubstr("Se arranca Morvale/PX como servicio"));

  EXPECT_TRUE(Llamada(puerto, host, "hola host", "hola socio"));

  // PAUSED is only what the service shows: the listener still takes calls.
  EXPECT_EQ(Control(kServicio, scm::kControlPausar).estado.estado, scm::Estado::Pausado);
  EXPECT_TRUE(EsperaEstado(kServicio, scm::Estado::Pausado));
  EXPECT_TRUE(Llamada(puerto, host, "en pausa", "sigue"));
  EXPECT_EQ(Control(kServicio, scm::kControlContinuar).estado.estado, scm::Estado::EnMarcha);
  EXPECT_TRUE(EsperaEstado(kServicio, scm::Estado::EnMarcha));
  EXPECT_TRUE(Llamada(puerto, host, "otra vez", "en marcha"));
  EXPECT_TRUE(prueba::EsperaTexto(sitio.En("log.txt"), "Liberacion(diag:5,", kPlazo)) << sitio.Lee("log.txt");

  r = sitio.Sistema("sc.exe", {"stop", kServicio});
  EXPECT_EQ(r.estado, 0) << r.salida << r.errores;
  ASSERT_TRUE(EsperaEstado(kServicio, scm::Estado::Parado));
  EXPECT_EQ(Estado(kServicio).estado.codigoSalidaWin32, 0u);
  EXPECT_TRUE(prueba::EsperaHasta([&] { return !prueba::Vivo(pid); }, kPlazo));
  // The stop hook ran (the gateway's end routine, the journal's last word), then
  // STOPPED, and the activity function's and service main's last lines.
  EXPECT_TRUE(EnOrden(Mensajes(sitio.Lee("mvlproxyserv.out")),
                      {"Servicio parado.", "Fin FuncionActividadServicioMorvale.",
                       "***********Fin del Servicio (Actividad).***********."}));
  EXPECT_THAT(sitio.Lee("mvlproxyserv.out"), Not(HasSubstr("El thread ha finalizado")));
  EXPECT_THAT(sitio.Lee("log.txt"), HasSubstr("Fin servicio Morvale/PX"));
  EXPECT_THAT(sitio.Lee("mvlproxyserv.log"), HasSubstr("[xEndProxy]"));
  Socket tarde(prueba::Conecta(puerto));
  EXPECT_FALSE(tarde.valido()) << "the listener outlived the service";

  r = sitio.Ejecuta(programa, {"remove"});
  EXPECT_EQ(r.estado, 0);
  EXPECT_EQ(prueba::ComoTexto(r.salida), "Intentando eliminar el servicio mvlproxyserv...\nServicio Eliminado\n");
  scm::Gestor gestor;
  scm::Servicio servicio;
  ASSERT_EQ(scm::AbreGestor(scm::Acceso::Lectura, gestor), 0);
  EXPECT_EQ(scm::Abre(gestor, kServicio, servicio), scm::kServicioNoExiste);
}

// An instance: the manager starts it with its word second on the command line, which
// the program takes only from the manager; it reads the key of its own name (none
// here: the defaults) and writes the activity file of the service.
TEST(ServicioPasarelaWindows, AnInstanceWithoutARegistryKeyRunsOnTheDefaults) {
  Sitio sitio;
  const std::string programa = sitio.Copia("mvlproxyserv.exe");
  e2e::Oyente host;
  const uint16_t puerto = prueba::PuertoLibre();
  sitio.Escribe("mvlproxy.cfg", e2e::Seccion(puerto, {e2e::Local(host.puerto())}));
  Resultado r = sitio.Ejecuta(programa, {"install", "W"});
  sitio.Instalado("mvlproxyservW");
  EXPECT_EQ(prueba::ComoTexto(r.salida), "Intentando instalar el servicio mvlproxyservW...\nServicio Instalado\n");
  const scm::ConfigServicio config = Config("mvlproxyservW");
  EXPECT_EQ(config.nombreVisible, "MorvalePX W");
  EXPECT_EQ(config.lineaComandos, programa + " W");

  r = sitio.Sistema("sc.exe", {"start", "mvlproxyservW"});
  ASSERT_EQ(r.estado, 0) << r.salida << r.errores;
  ASSERT_TRUE(EsperaEstado("mvlproxyservW", scm::Estado::EnMarcha));
  ASSERT_TRUE(prueba::EsperaTexto(sitio.En("log.txt"), "LISTEN [127.0.0.1:" + std::to_string(puerto) + "]", kPlazo))
      << sitio.Lee("mvlproxyserv.out");
  EXPECT_TRUE(EnOrden(Mensajes(sitio.Lee("mvlproxyserv.out")),
                      {"***********Inicio del Servicio(" + programa + ").***********.",
                       "[RegOpenKeyEx][SOFTWARE\\MORVALE\\mvlproxyservW]: clave no configurada. Se usan valores por "
                       "defecto\n."}));
  EXPECT_FALSE(std::filesystem::exists(sitio.En("mvlproxyservW.out")));
  // Level 1, the gateway's default.
  EXPECT_TRUE(prueba::EsperaTexto(sitio.En("mvlproxyserv.log"), "nivel log_info", kPlazo));
  EXPECT_TRUE(Llamada(puerto, host, "ida", "vuelta"));

  // "remove" of a running service stops it first, a dot for each second it takes.
  r = sitio.Ejecuta(programa, {"remove", "W"});
  EXPECT_EQ(r.estado, 0);
  EXPECT_THAT(prueba::ComoTexto(r.salida),
              e2e::ContieneExpresion("^Intentando eliminar el servicio mvlproxyservW\\.\\.\\.\nParando Servicio\\.\\.*\n"
                                     "Servicio Parado\\.\nServicio Eliminado\n$"));
  EXPECT_THAT(sitio.Lee("log.txt"), HasSubstr("Fin servicio Morvale/PX"));
}

}  // namespace
