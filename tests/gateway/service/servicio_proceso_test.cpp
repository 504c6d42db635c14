// The gateway service end to end: mvlproxyserv installed, started, paused, stopped
// and removed through its own words and mvlsc, as real processes on a service
// database, registry file and program directory of their own; the test plays the
// partners and the host of the calls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <unistd.h>

#include "common/sockets/sockets.h"
#include "journal/formato.h"
#include "tests/support/pasarela.h"
#include "tests/support/red.h"
#include "tests/support/sitio.h"

namespace {

using namespace sitioservicio;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kPrograma = "mvlproxyserv";

std::string ClaveRegistro(const std::string& servicio, const std::vector<std::pair<std::string, uint32_t>>& valores) {
  std::string s = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\MORVALE\\" + servicio + "]\r\n";
  for (const auto& [nombre, v] : valores) {
    char dword[16];
    snprintf(dword, sizeof dword, "%08x", v);
    s += "\"" + nombre + "\"=dword:" + dword + "\r\n";
  }
  return s + "\r\n";
}

std::string Registro(const std::string& claves) { return "Windows Registry Editor Version 5.00\r\n\r\n" + claves; }

// The index describes the journal exactly: one record per line, each the line's start.
::testing::AssertionResult ParCoherente(const std::string& diario, const std::string& indice) {
  std::string esperado;
  for (size_t i = 0; i < diario.size(); ++i)
    if (i == 0 || diario[i - 1] == '\n') diario::AnadeRegistro(esperado, static_cast<off_t>(i));
  if (indice == esperado) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "index " << indice << " for the journal\n" << diario;
}

// One listener whose route leads to one host.
std::string Configuracion(uint16_t escucha, uint16_t host) { return e2e::Seccion(escucha, {e2e::Local(host)}); }

class ServicioProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    programa_ = sitio_.Copia(kPrograma);
    host_ = Socket(prueba::Escucha(&puertoHost_));
    ASSERT_TRUE(host_.valido());
    puerto_ = prueba::PuertoLibre();
    sitio_.EscribeBin("mvlproxy.cfg", Configuracion(puerto_, puertoHost_));
  }

  Resultado Programa(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {}) {
    return sitio_.Ejecuta(programa_, args, extra);
  }

  void Instala(const std::vector<std::string>& args = {"install"}) {
    Resultado r = Programa(args);
    ASSERT_EQ(r.estado, 0);
    ASSERT_THAT(r.salida, HasSubstr("Servicio Instalado\n"));
  }

  // Starts the service through mvlsc and waits until the gateway listens.
  void Arranca(const std::string& nombre = kPrograma, const std::map<std::string, std::string>& extra = {}) {
    Resultado r = sitio_.Sc({"start", nombre}, extra);
    ASSERT_EQ(r.estado, 0) << r.salida;
    ASSERT_THAT(r.salida, HasSubstr("RUNNING"));
    pid_ = sitio_.Estado(nombre).pid;
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(prueba::EsperaTexto(sitio_.EnBin("log.txt"), Escuchando(), kPlazo)) << Diario();
  }

  void Para(const std::string& nombre = kPrograma) {
    Resultado r = sitio_.Sc({"stop", nombre});
    EXPECT_EQ(r.estado, 0) << r.salida;
    EXPECT_THAT(r.salida, HasSubstr("STOPPED"));
    EXPECT_TRUE(sitio_.EsperaParado(nombre, pid_));
  }

  std::string Escuchando() const { return "LISTEN [127.0.0.1:" + std::to_string(puerto_) + "]"; }
  std::string Diario() const { return sitio_.LeeBin("log.txt"); }
  std::string NivelLog() const { return sitio_.LeeBin("mvlproxyserv.log"); }
  std::vector<std::string> Actividad() const { return Mensajes(sitio_.LeeBin("mvlproxyserv.out")); }
  std::string Inicio() const { return "***********Inicio del Servicio(" + programa_ + ").***********."; }

  // One partner's call through the gateway: the host gets the encapsulated record,
  // then bytes flow both ways.
  ::testing::AssertionResult Llamada(const std::string& ida, const std::string& vuelta) {
    Socket socio(prueba::Conecta(puerto_));
    if (!socio.valido()) return ::testing::AssertionFailure() << "the gateway refused the partner";
    const std::string datos = e2e::DatosUsuario("A1234567B", "B7123456X", "APPLI1");
    if (!prueba::EnviaTodo(socio.fd(), datos)) return ::testing::AssertionFailure() << "user data not sent";
    Socket host(prueba::Acepta(host_.fd(), kPlazo));
    if (!host.valido()) return ::testing::AssertionFailure() << "the host got no call:\n" << Diario();
    const std::string registro = prueba::RecibeN(host.fd(), 112, kPlazo);
    if (registro.size() != 112 || registro.substr(4, 20) != datos)
      return ::testing::AssertionFailure() << "the host got " << registro.size() << " bytes of its record";
    if (!prueba::EnviaTodo(socio.fd(), ida) || prueba::RecibeN(host.fd(), ida.size(), kPlazo) != ida)
      return ::testing::AssertionFailure() << "partner to host not relayed";
    if (!prueba::EnviaTodo(host.fd(), vuelta) || prueba::RecibeN(socio.fd(), vuelta.size(), kPlazo) != vuelta)
      return ::testing::AssertionFailure() << "host to partner not relayed";
    return ::testing::AssertionSuccess();
  }

  Sitio sitio_;
  std::string programa_;
  Socket host_;
  uint16_t puertoHost_ = 0;
  uint16_t puerto_ = 0;
  pid_t pid_ = 0;
};

TEST_F(ServicioProxy, InstallCreatesAnAutomaticLocalSystemServiceWithItsDescription) {
  struct Caso {
    std::vector<std::string> palabras;
    std::string nombre;
    std::string visible;
    std::string finLinea;  // what follows the program's path in the command line
  };
  const Caso casos[] = {
      {{"install"}, "mvlproxyserv", "MorvalePX", ""},
      // An instance: its own names, and the word on its command line for the run.
      {{"install", "B"}, "mvlproxyservB", "MorvalePX B", " B"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    Resultado r = Programa(c.palabras);
    EXPECT_EQ(r.estado, 0);
    EXPECT_EQ(r.salida, "Intentando instalar el servicio " + c.nombre + "...\nServicio Instalado\n");
    scm::ConfigServicio config;
    ASSERT_EQ(sitio_.Config(c.nombre, config), 0);
    EXPECT_EQ(config.nombreVisible, c.visible);
    EXPECT_EQ(config.lineaComandos, programa_ + c.finLinea);
    EXPECT_EQ(config.arranque, scm::TipoArranque::Automatico);
    EXPECT_EQ(config.cuenta, "LocalSystem");
    EXPECT_EQ(config.descripcion, "Permite llamadas de Morvale a través de una pasarela.");
    EXPECT_EQ(config.dependencias, "");

    // A second install of the same name is refused by the manager (1073: exists),
    // and the program says so with its status too.
    r = Programa(c.palabras);
    EXPECT_EQ(r.estado, 1);
    EXPECT_EQ(r.salida, "Intentando instalar el servicio " + c.nombre + "...\nCreateService ha fallado. GLE:1073\n");
  }
  // Nothing else was written: install reports on standard output only.
  EXPECT_FALSE(std::filesystem::exists(sitio_.EnBin("mvlproxyserv.out")));
}

TEST(ServicioProxyRuta, AProgramPathWithBlanksIsQuotedAndTheServiceStarts) {
  Sitio sitio("dir con blancos");
  const std::string programa = sitio.Copia(kPrograma);
  uint16_t puertoHost = 0;
  Socket host(prueba::Escucha(&puertoHost));
  const uint16_t puerto = prueba::PuertoLibre();
  sitio.EscribeBin("mvlproxy.cfg", Configuracion(puerto, puertoHost));

  Resultado r = sitio.Ejecuta(programa, {"install", "B"});
  ASSERT_THAT(r.salida, HasSubstr("Servicio Instalado\n"));
  scm::ConfigServicio config;
  ASSERT_EQ(sitio.Config("mvlproxyservB", config), 0);
  EXPECT_EQ(config.lineaComandos, "\"" + programa + "\" B");

  r = sitio.Sc({"start", "mvlproxyservB"});
  ASSERT_EQ(r.estado, 0) << r.salida;
  EXPECT_THAT(r.salida, HasSubstr("RUNNING"));
  const pid_t pid = sitio.Estado("mvlproxyservB").pid;
  // The program's directory, blanks and all, is the service's working directory.
  EXPECT_TRUE(prueba::EsperaTexto(sitio.EnBin("log.txt"), "LISTEN [127.0.0.1:" + std::to_string(puerto) + "]", kPlazo));
  EXPECT_THAT(sitio.LeeBin("mvlproxyserv.out"), HasSubstr("Inicio del Servicio(" + programa + ")"));
  r = sitio.Sc({"stop", "mvlproxyservB"});
  EXPECT_EQ(r.estado, 0) << r.salida;
  EXPECT_TRUE(sitio.EsperaParado("mvlproxyservB", pid));
}

TEST_F(ServicioProxy, RunsTheGatewayWithItsRegistrySettingsPausesNominallyAndStopsInOrder) {
  sitio_.Registro(Registro(ClaveRegistro(
      "mvlproxyserv", {{"NivelLog", 2}, {"TiempoComprobacionCfg", 1}, {"HostActivo", 0}, {"ComprobarDNS", 0}})));
  Instala();
  Notificaciones avisos(sitio_.base() + "/notify");
  Arranca(kPrograma, {{"NOTIFY_SOCKET", avisos.ruta()}});
  EXPECT_EQ(avisos.Hasta("RUNNING"), (std::vector<std::string>{"START_PENDING", "RUNNING"}));

  // Each value became its variable, with its activity line; HostActivo 0 sets none.
  const std::vector<std::string> actividad = Actividad();
  EXPECT_TRUE(EnOrden(actividad, {Inicio(), "ENV(MVL_DBGL=2).", "ENV(TCHECK_CFG=1).", "ENV(CHECK_DNS=0)."}));
  EXPECT_THAT(sitio_.LeeBin("mvlproxyserv.out"), Not(HasSubstr("HOST_ACT")));
  // ... and the gateway took them: level 2 lines, the watcher's period, the DNS flag.
  EXPECT_TRUE(prueba::EsperaTexto(sitio_.EnBin("mvlproxyserv.log"), "[ProxyTh][getenv][CHECK_DNS=0]", kPlazo));
  EXPECT_THAT(NivelLog(), HasSubstr("[ProxyTh][NumHost=1]"));
  EXPECT_THAT(NivelLog(), HasSubstr("[ProxyTh][getenv][TCHECK_CFG=1]"));
  EXPECT_THAT(NivelLog(), Not(HasSubstr("nivel log_info")));
  EXPECT_THAT(Diario(), HasSubstr("Se arranca Morvale/PX como servicio"));

  EXPECT_TRUE(Llamada("hola host", "hola socio"));

  // PAUSED is only what the service shows: calls are still taken and relayed.
  Resultado r = sitio_.Sc({"pause", kPrograma});
  EXPECT_EQ(r.estado, 0) << r.salida;
  EXPECT_THAT(r.salida, HasSubstr("PAUSED"));
  EXPECT_EQ(avisos.Hasta("PAUSED"), (std::vector<std::string>{"PAUSED"}));
  EXPECT_TRUE(Llamada("en pausa", "sigue"));
  r = sitio_.Sc({"continue", kPrograma});
  EXPECT_THAT(r.salida, HasSubstr("RUNNING"));
  EXPECT_EQ(avisos.Hasta("RUNNING"), (std::vector<std::string>{"RUNNING"}));
  r = sitio_.Sc({"interrogate", kPrograma});
  EXPECT_THAT(r.salida, HasSubstr("RUNNING"));

  r = sitio_.Sc({"stop", kPrograma});
  EXPECT_EQ(r.estado, 0) << r.salida;
  EXPECT_THAT(r.salida, HasSubstr("STOPPED"));
  // STOPPED is reported after the stop hook ran and "Servicio parado" was written.
  EXPECT_EQ(avisos.Hasta("STOPPED"), (std::vector<std::string>{"RUNNING", "STOP_PENDING", "STOPPED"}));
  EXPECT_THAT(sitio_.LeeBin("mvlproxyserv.out"), HasSubstr("Servicio parado."));
  EXPECT_THAT(Diario(), HasSubstr("Fin servicio Morvale/PX"));
  EXPECT_TRUE(sitio_.EsperaParado(kPrograma, pid_));
  EXPECT_TRUE(EnOrden(Actividad(), {"Servicio parado.", "Fin FuncionActividadServicioMorvale.",
                                    "***********Fin del Servicio (Actividad).***********."}));
  EXPECT_THAT(sitio_.LeeBin("mvlproxyserv.out"), Not(HasSubstr("El thread ha finalizado")));
  // The gateway's end routine ran on the stop.
  EXPECT_THAT(NivelLog(), HasSubstr("[xEndProxy]"));
  const scm::EstadoProceso e = sitio_.Estado(kPrograma);
  EXPECT_EQ(e.estado.codigoSalidaWin32, 0u);
}

// A STOP while a call is in relay: the call's host learns why it ended (release 6),
// and the journal closes the call before the service's end.
TEST_F(ServicioProxy, AStopEndsTheCallsInRelayTellingTheirHosts) {
  Instala();
  Arranca();
  Socket socio(prueba::Conecta(puerto_));
  ASSERT_TRUE(socio.valido());
  ASSERT_TRUE(prueba::EnviaTodo(socio.fd(), e2e::DatosUsuario("A1234567B", "B7123456X", "APPLI1")));
  Socket host(prueba::Acepta(host_.fd(), kPlazo));
  ASSERT_TRUE(host.valido());
  ASSERT_EQ(prueba::RecibeN(host.fd(), 112, kPlazo).size(), 112u);
  ASSERT_TRUE(prueba::EsperaTexto(sitio_.EnBin("log.txt"), " Con ", kPlazo)) << Diario();
  Para();
  EXPECT_EQ(prueba::RecibeHastaCierre(host.fd(), kPlazo), e2e::Liberacion(6));
  EXPECT_EQ(prueba::RecibeHastaCierre(socio.fd(), kPlazo), "");
  const std::string diario = Diario();
  std::size_t desde = 0;
  for (const char* texto : {"Parada de Morvale/PX. Se envia liberacion al host", "Liberacion(diag:6,", " Des ",
                            "Fin servicio Morvale/PX"}) {
    const std::size_t p = diario.find(texto, desde);
    ASSERT_NE(p, std::string::npos) << "\"" << texto << "\" missing or out of order in:\n" << diario;
    desde = p;
  }
}

TEST_F(ServicioProxy, TheStopSignalIsAServiceStopAndTheInterruptEndsTheGateway) {
  struct Caso {
    int senal;
    bool limpio;            // stopped as by a STOP, status reported
    std::string diario;     // what the journal must hold afterwards
    std::string noDiario;   // and must not
  };
  const Caso casos[] = {
      {SIGTERM, true, "Fin servicio Morvale/PX", "Recibida señal"},
      // SIGINT keeps the gateway's own handler: journal, end routine, exit with 2.
      {SIGINT, false, "Recibida señal (sig=2). Se detiene Morvale/PX", "Fin servicio Morvale/PX"},
  };
  Instala();
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.senal);
    std::filesystem::remove(sitio_.EnBin("log.txt"));
    std::filesystem::remove(sitio_.EnBin("mvlproxyserv.out"));
    Arranca();
    ASSERT_EQ(kill(pid_, c.senal), 0);
    ASSERT_TRUE(sitio_.EsperaParado(kPrograma, pid_));
    const scm::EstadoProceso e = sitio_.Estado(kPrograma);
    EXPECT_THAT(Diario(), HasSubstr(c.diario));
    EXPECT_THAT(Diario(), Not(HasSubstr(c.noDiario)));
    if (c.limpio) {
      EXPECT_EQ(e.estado.codigoSalidaWin32, 0u);
      EXPECT_TRUE(EnOrden(Actividad(), {"Servicio parado.", "Fin FuncionActividadServicioMorvale.",
                                        "***********Fin del Servicio (Actividad).***********."}));
    } else {
      // The process ended without reporting STOPPED: the manager says so.
      EXPECT_EQ(e.estado.codigoSalidaWin32, static_cast<uint32_t>(scm::kProcesoAbortado));
      EXPECT_THAT(sitio_.LeeBin("mvlproxyserv.out"), Not(HasSubstr("Servicio parado")));
    }
  }
}

// SIGHUP reloads the service's gateway as it reloads the console one: a new listener
// opens, the service keeps running, and a call is relayed on the new port.
TEST_F(ServicioProxy, SighupReadsTheConfigurationAgainAndTheServiceRunsOn) {
  Instala();
  Arranca();
  const uint16_t nuevo = prueba::PuertoLibre();
  sitio_.EscribeBin("mvlproxy.cfg", Configuracion(puerto_, puertoHost_) + Configuracion(nuevo, puertoHost_));
  ASSERT_EQ(kill(pid_, SIGHUP), 0);
  ASSERT_TRUE(prueba::EsperaTexto(sitio_.EnBin("log.txt"), "LISTEN [127.0.0.1:" + std::to_string(nuevo) + "]", kPlazo))
      << Diario();
  EXPECT_EQ(sitio_.Estado(kPrograma).pid, pid_);
  puerto_ = nuevo;
  EXPECT_TRUE(Llamada("ida", "vuelta"));
  Para();
}

// What the package's logrotate rule does: each file renamed and an empty one made in
// its place (`create`), then SIGUSR1.  The running service writes on into the new
// level log (which the syslog copy shares), journal and index, the index whole; the
// renamed files get nothing more; the signal never ends the service.
TEST_F(ServicioProxy, Sigusr1AfterARotationWritesOnIntoTheNewLogAndJournal) {
  sitio_.EscribeBin("syslog.cfg", "0.0.0.0");  // the local copy only
  Instala();
  Arranca();
  ASSERT_TRUE(Llamada("ida", "vuelta"));
  ASSERT_TRUE(prueba::EsperaTexto(sitio_.EnBin("mvlproxyserv.log"), "<149>", kPlazo)) << NivelLog();
  for (const char* f : {"mvlproxyserv.log", "logindex.txt", "log.txt"}) {
    std::filesystem::rename(sitio_.EnBin(f), sitio_.EnBin(std::string(f) + ".1"));
    sitio_.EscribeBin(f, "");
  }
  ASSERT_EQ(kill(pid_, SIGUSR1), 0);
  ASSERT_TRUE(prueba::EsperaTexto(sitio_.EnBin("mvlproxyserv.log"), "[ReabreFicheros][SIGUSR1]", kPlazo));
  EXPECT_TRUE(ParCoherente(Diario(), sitio_.LeeBin("logindex.txt")));

  ASSERT_TRUE(Llamada("otra", "vez"));
  ASSERT_TRUE(prueba::EsperaTexto(sitio_.EnBin("log.txt"), "Conexion entrante", kPlazo)) << Diario();
  ASSERT_TRUE(prueba::EsperaTexto(sitio_.EnBin("mvlproxyserv.log"), "Conexion entrante", kPlazo)) << NivelLog();
  EXPECT_TRUE(ParCoherente(Diario(), sitio_.LeeBin("logindex.txt")));
  EXPECT_TRUE(ParCoherente(sitio_.LeeBin("log.txt.1"), sitio_.LeeBin("logindex.txt.1")));
  // Each call's lines in the journal of its time, and only there.
  auto llamadas = [](const std::string& texto) {
    size_t n = 0;
    for (size_t p = 0; (p = texto.find("Conexion entrante", p)) != std::string::npos; ++p) ++n;
    return n;
  };
  EXPECT_EQ(llamadas(sitio_.LeeBin("log.txt.1")), 1u);
  EXPECT_EQ(llamadas(Diario()), 1u);
  EXPECT_THAT(sitio_.LeeBin("mvlproxyserv.log.1"), Not(HasSubstr("[ReabreFicheros]")));
  EXPECT_EQ(sitio_.Estado(kPrograma).estado.estado, scm::Estado::EnMarcha);
  Para();
}

TEST_F(ServicioProxy, AnInstanceReadsItsOwnKeyAndWritesTheActivityFileOfTheService) {
  sitio_.Registro(Registro(ClaveRegistro("mvlproxyserv", {{"NivelLog", 1}}) +
                           ClaveRegistro("mvlproxyservB", {{"NivelLog", 3}, {"HostActivo", 7}})));
  Instala({"install", "B"});
  Arranca("mvlproxyservB");
  const std::vector<std::string> actividad = Actividad();
  EXPECT_TRUE(EnOrden(actividad, {Inicio(), "ENV(MVL_DBGL=3).", "ENV(HOST_ACT=1)."}));
  EXPECT_THAT(sitio_.LeeBin("mvlproxyserv.out"), Not(HasSubstr("ENV(MVL_DBGL=1)")));
  EXPECT_FALSE(std::filesystem::exists(sitio_.EnBin("mvlproxyservB.out")));
  Para("mvlproxyservB");
}

TEST_F(ServicioProxy, RemoveStopsARunningServiceWithDotsAndDeletesIt) {
  Instala();
  Arranca();
  // Steps of a millisecond: the service is still stopping at the first look.
  Resultado r = Programa({"remove"}, {{"MVL_TIMESCALE", "1000"}});
  EXPECT_EQ(r.estado, 0);
  EXPECT_TRUE(std::regex_match(r.salida, std::regex("Intentando eliminar el servicio mvlproxyserv\\.\\.\\.\n"
                                                    "Parando Servicio\\.\\.*\n"
                                                    "Servicio Parado\\.\n"
                                                    "Servicio Eliminado\n")))
      << r.salida;
  EXPECT_TRUE(prueba::EsperaHasta([&] { return !prueba::Vivo(pid_); }, kPlazo));
  scm::ConfigServicio config;
  EXPECT_EQ(sitio_.Config(kPrograma, config), scm::kServicioNoExiste);
  EXPECT_THAT(Diario(), HasSubstr("Fin servicio Morvale/PX"));
}

TEST_F(ServicioProxy, RemoveOfAStoppedOrMissingService) {
  Instala();
  // Not running: the refused stop prints nothing.
  Resultado r = Programa({"remove"});
  EXPECT_EQ(r.estado, 0);
  EXPECT_EQ(r.salida, "Intentando eliminar el servicio mvlproxyserv...\nServicio Eliminado\n");
  // Gone: the failure is printed and the program ends with 1.
  r = Programa({"remove"});
  EXPECT_EQ(r.estado, 1);
  EXPECT_EQ(r.salida, "Intentando eliminar el servicio mvlproxyserv...\nHa fallado OpenService. GLE:1060");
}

TEST_F(ServicioProxy, FromAConsoleItOnlyWritesItsStartLineBesideTheProgram) {
  // No words: the dispatcher fails at once outside the manager.
  Resultado r = Programa({});
  EXPECT_EQ(r.estado, 0);
  EXPECT_EQ(r.salida, "");
  // The activity file is beside the program, not in the directory it was run from.
  EXPECT_EQ(Actividad(), (std::vector<std::string>{Inicio()}));
  EXPECT_FALSE(std::filesystem::exists(sitio_.base() + "/mvlproxyserv.out"));
  EXPECT_FALSE(std::filesystem::exists(sitio_.EnBin("log.txt")));
}

TEST_F(ServicioProxy, AWordTypedByHandIsRefusedBeforeAnythingIsWritten) {
  // The manager starts an instance with its word second (AnInstanceReadsItsOwnKey...
  // shows it runs); typed by hand, such a word is a mistake.
  for (const std::vector<std::string>& p : {std::vector<std::string>{"B"}, {"install", "B", "C"}}) {
    Resultado r = Programa(p);
    EXPECT_EQ(r.estado, 2) << p[0];
    EXPECT_THAT(r.errores, HasSubstr("mvlproxyserv --help")) << p[0];
    EXPECT_EQ(r.salida, "") << p[0];
  }
  scm::ConfigServicio config;
  EXPECT_EQ(sitio_.Config("mvlproxyservB", config), scm::kServicioNoExiste);
  EXPECT_FALSE(std::filesystem::exists(sitio_.EnBin("mvlproxyserv.out")));
}

TEST_F(ServicioProxy, WhenTheGatewayCannotRunTheServiceRunsThenStopsByItself) {
  struct Caso {
    std::string nombre;
    bool configValida;
    std::string diario;    // the gateway's own report
    bool ganchoParada;     // the gateway had started: its stop hook journals the end
  };
  const Caso casos[] = {
      {"invalid configuration", false, "Error de lectura en configuracion Morvale/PX", false},
      {"listener taken", true, "Fin servicio Morvale/PX", true},
  };
  Instala();
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    std::filesystem::remove(sitio_.EnBin("log.txt"));
    std::filesystem::remove(sitio_.EnBin("mvlproxyserv.out"));
    sitio_.EscribeBin("mvlproxy.cfg", c.configValida ? Configuracion(puerto_, puertoHost_) : "esto no vale\n");
    // Holding the listener's port keeps the gateway from opening its only listener.
    Socket ocupado(c.configValida ? prueba::Escucha(&puerto_, puerto_) : -1);
    Notificaciones avisos(sitio_.base() + "/notify");
    // mvlsc may see RUNNING or already STOPPED; the reports tell the whole course.
    sitio_.Sc({"start", kPrograma}, {{"NOTIFY_SOCKET", avisos.ruta()}});
    EXPECT_EQ(avisos.Hasta("STOPPED"), (std::vector<std::string>{"START_PENDING", "RUNNING", "STOPPED"}));
    ASSERT_TRUE(prueba::EsperaHasta(
        [&] { return sitio_.LeeBin("mvlproxyserv.out").find("Fin del Servicio") != std::string::npos; }, kPlazo));
    EXPECT_TRUE(EnOrden(Actividad(), {Inicio(), "El thread ha finalizado.", "Fin FuncionActividadServicioMorvale.",
                                      "***********Fin del Servicio (Actividad).***********."}));
    EXPECT_EQ(sitio_.Estado(kPrograma).estado.codigoSalidaWin32, 0u);
    EXPECT_THAT(Diario(), HasSubstr(c.diario));
    EXPECT_EQ(Diario().find("Fin servicio Morvale/PX") != std::string::npos, c.ganchoParada) << Diario();
    EXPECT_TRUE(prueba::EsperaHasta([&] { return sitio_.Estado(kPrograma).pid == 0; }, kPlazo));
  }
}

TEST_F(ServicioProxy, WithoutARegistryKeyTheDefaultsApply) {
  // A registry file with another service's key only, then none at all.
  for (bool fichero : {true, false}) {
    SCOPED_TRACE(fichero);
    std::filesystem::remove(sitio_.EnBin("mvlproxyserv.out"));
    std::filesystem::remove(sitio_.EnBin("mvlproxyserv.log"));
    std::filesystem::remove(sitio_.EnBin("log.txt"));
    std::filesystem::remove(sitio_.base() + "/registry.reg");
    if (fichero) sitio_.Registro(Registro(ClaveRegistro("otroservicio", {{"NivelLog", 3}})));
    Instala();
    Arranca();
    EXPECT_TRUE(EnOrden(Actividad(), {Inicio(),
                                      "[RegOpenKeyEx][SOFTWARE\\MORVALE\\mvlproxyserv]: clave no configurada. Se usan "
                                      "valores por defecto\n."}));
    EXPECT_THAT(sitio_.LeeBin("mvlproxyserv.out"), Not(HasSubstr("ENV(")));
    // Level 1, the gateway's default, says so in the level log.
    EXPECT_THAT(NivelLog(), HasSubstr("[mvlproxyserv.log]:nivel log_info"));
    EXPECT_THAT(NivelLog(), Not(HasSubstr("[ProxyTh][NumHost=")));
    Para();
    EXPECT_EQ(Programa({"remove"}).estado, 0);
  }
}

}  // namespace
