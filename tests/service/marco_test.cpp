// The service frame's pieces in-process: the activity line, the identity and
// working directory, and the registry values the gateway service turns into its
// environment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>
#include <unistd.h>

#include "service/actividad.h"
#include "service/marco.h"
#include "gateway/service/proxyservicio.h"
#include "tests/support/sitio.h"
#include "tests/support/dir_trabajo.h"

namespace {

using ::testing::ElementsAreArray;

// Runs each test in a fresh directory that holds "the program", and leaves the
// process as it found it: working directory, time zone, the gateway's variables.
class Marco : public ::testing::Test {
 protected:
  void SetUp() override {
    programa_ = dir_ / "mvlproxyserv";
    for (const char* v : kVariables) unsetenv(v);
    // A database of the test's own: the machine's (with a service folder beside it,
    // where the package is installed) must not decide where the frame works.
    setenv("MVL_SCM_DIR", (dir_ / "scm").c_str(), 1);
  }
  void TearDown() override {
    for (const char* v : kVariables) unsetenv(v);
    unsetenv("MVL_SCM_DIR");
    unsetenv("MVL_REGISTRY");
    unsetenv("TZ");
    tzset();
  }

  void Prepara(std::vector<std::string> palabras, const DefinicionServicio& def = kDefinicionServicioProxy) {
    std::vector<char*> argv;
    for (auto& p : palabras) argv.push_back(p.data());
    argv.push_back(nullptr);
    PreparaServicio(static_cast<int>(palabras.size()), argv.data(), def);
  }

  std::string Real(const std::string& ruta) const { return std::filesystem::canonical(ruta).string(); }

  static constexpr const char* kVariables[] = {"MVL_DBGL",    "TCHECK_CFG",    "HOST_ACT",             "CHECK_DNS",
                                               "MVL_WORKERS", "MVL_MAX_RELAY", "MVL_MAX_SETUP",        "MVL_MAX_SETUP_PER_IP",
                                               "MVL_DRAIN_SECS", "MVL_CONNECT_SECS", "MVL_METRICS", "MVL_PROXY_FROM"};
  prueba::DirTemporal dir_;
  prueba::ConservaDirectorio conserva_;  // the frame moves to the program's folder
  std::string programa_;
};

TEST_F(Marco, AnActivityLineHasItsDateTimeMillisecondsTwoBlanksAndAFullStop) {
  setenv("TZ", "UTC0", 1);
  tzset();
  struct Caso {
    long long segundos;
    int ms;
    const char* mensaje;
    const char* linea;
  };
  const Caso casos[] = {
      {1789381867, 42, "Servicio parado", "2026-09-14-10:31:07:042  Servicio parado.\r\n"},
      {946684799, 999, "x", "1999-12-31-23:59:59:999  x.\r\n"},
      // A message that ends with a full stop gets a second one.
      {0, 7, "Se arranca el Servidor BitaSrv.", "1970-01-01-00:00:00:007  Se arranca el Servidor BitaSrv..\r\n"},
      // A line end inside the message stays where it is.
      {0, 0, "clave\n", "1970-01-01-00:00:00:000  clave\n.\r\n"},
      {0, 0, "", "1970-01-01-00:00:00:000  .\r\n"},
  };
  for (const Caso& c : casos) EXPECT_EQ(LineaActividad(c.segundos, c.ms, c.mensaje), c.linea);
}

TEST_F(Marco, TheIdentityTakesTheInstanceWordOfInstallOnlyWhenTheServiceAllowsIt) {
  const DefinicionServicio fija = {"mvlproxylogserv", "MorvalePX Log", "Consultas", false, nullptr, nullptr};
  const std::string larga(300, 'x');
  struct Caso {
    std::vector<std::string> palabras;
    const DefinicionServicio* def;
    std::string nombre;
    std::string visible;
  };
  const Caso casos[] = {
      {{programa_}, &kDefinicionServicioProxy, "mvlproxyserv", "MorvalePX"},
      {{programa_, "install"}, &kDefinicionServicioProxy, "mvlproxyserv", "MorvalePX"},
      {{programa_, "install", "B"}, &kDefinicionServicioProxy, "mvlproxyservB", "MorvalePX B"},
      // The manager starts an instance with its word second: the names stay plain.
      {{programa_, "B"}, &kDefinicionServicioProxy, "mvlproxyserv", "MorvalePX"},
      {{programa_, "install", "B"}, &fija, "mvlproxylogserv", "MorvalePX Log"},
      // Texts are cut to their fields.
      {{programa_, "install", larga}, &kDefinicionServicioProxy, ("mvlproxyserv" + larga).substr(0, 263),
       ("MorvalePX " + larga).substr(0, 263)},
  };
  for (const Caso& c : casos) {
    Prepara(c.palabras, *c.def);
    EXPECT_EQ(Identidad().nombre, c.nombre);
    EXPECT_EQ(Identidad().nombreVisible, c.visible);
    EXPECT_EQ(Identidad().descripcion, c.def->descripcion);
    EXPECT_EQ(Identidad().dependencias, "");
    EXPECT_EQ(Identidad().directorio, Real(dir_.ruta()));
    EXPECT_EQ(RutaActividad(), Real(dir_.ruta()) + "/" + c.nombre + ".out");
  }
}

TEST_F(Marco, TheWorkingDirectoryIsTheProgramsDirectoryKeptAbsolute) {
  std::filesystem::create_directories(dir_ / "sub");
  std::filesystem::current_path(dir_.ruta());
  struct Caso {
    std::string programa;
    std::string directorio;
  };
  const Caso casos[] = {
      {dir_ / "sub/mvlproxyserv", dir_ / "sub"},
      // Seen from where it started, then kept absolute.
      {"sub/mvlproxyserv", dir_ / "sub"},
      // No directory part, or an empty one: the current directory stays.
      {"mvlproxyserv", dir_.ruta()},
      {"/mvlproxyserv", dir_.ruta()},
      // A directory that cannot be entered: the current one stays, and is named.
      {dir_ / "no/existe/mvlproxyserv", dir_.ruta()},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.programa);
    std::filesystem::current_path(dir_.ruta());
    Prepara({c.programa});
    EXPECT_EQ(Identidad().directorio, Real(c.directorio));
    EXPECT_EQ(std::filesystem::current_path().string(), Real(c.directorio));
  }
}

// An installed program (in /usr/sbin) never has the service work beside it: the
// folder named after the service beside the service database takes its place, as
// the package's /var/lib/morvale/<service> beside /var/lib/morvale/scm.
TEST_F(Marco, AServiceWhoseProgramIsInASystemFolderWorksBesideTheServiceDatabase) {
  std::filesystem::create_directories(dir_ / "estado/scm");
  setenv("MVL_SCM_DIR", (dir_ / "estado/scm/").c_str(), 1);
  struct Caso {
    std::string programa;
    bool carpetaServicio;  // estado/mvlproxyserv exists
    std::string directorio;
  };
  const Caso casos[] = {
      {"/usr/sbin/mvlproxyserv", true, dir_ / "estado/mvlproxyserv"},
      // Without that folder the program's own stays, as before.
      {"/usr/sbin/mvlproxyserv", false, "/usr/sbin"},
      // A folder of the site's takes the service's files, whatever the database says.
      {dir_ / "mvlproxyserv", true, dir_.ruta()},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.programa + (c.carpetaServicio ? " with" : " without") + " the service's folder");
    std::filesystem::remove_all(dir_ / "estado/mvlproxyserv");
    if (c.carpetaServicio) std::filesystem::create_directories(dir_ / "estado/mvlproxyserv");
    Prepara({c.programa});
    EXPECT_EQ(Identidad().directorio, Real(c.directorio));
    EXPECT_EQ(RutaActividad(), Real(c.directorio) + "/mvlproxyserv.out");
  }
}

TEST_F(Marco, ActivityLinesOfManyThreadsStayWhole) {
  Prepara({programa_});
  constexpr int kHilos = 4;
  constexpr int kLineas = 50;
  std::vector<std::thread> hilos;
  for (int h = 0; h < kHilos; ++h)
    hilos.emplace_back([h] {
      for (int i = 0; i < kLineas; ++i) EscribeActividadF("hilo %d linea %d", h, i);
    });
  for (auto& t : hilos) t.join();
  const std::vector<std::string> mensajes = sitioservicio::Mensajes(prueba::LeeFichero(RutaActividad()));
  ASSERT_EQ(mensajes.size(), static_cast<size_t>(kHilos * kLineas));
  for (int h = 0; h < kHilos; ++h) {
    std::vector<std::string> propias;
    for (const auto& m : mensajes)
      if (m.rfind("hilo " + std::to_string(h) + " ", 0) == 0) propias.push_back(m);
    std::vector<std::string> esperadas;
    for (int i = 0; i < kLineas; ++i) esperadas.push_back("hilo " + std::to_string(h) + " linea " + std::to_string(i) + ".");
    EXPECT_THAT(propias, ElementsAreArray(esperadas));
  }
}

TEST_F(Marco, AnActivityFileThatCannotBeOpenedLosesTheLineQuietly) {
  Prepara({programa_});
  std::filesystem::create_directories(RutaActividad());  // a directory in its place
  EscribeActividad("perdida");
  std::filesystem::remove(RutaActividad());
  EscribeActividad("siguiente");
  EXPECT_THAT(sitioservicio::Mensajes(prueba::LeeFichero(RutaActividad())), ElementsAreArray({"siguiente."}));
}

TEST_F(Marco, RegistryValuesBecomeTheGatewaysEnvironment) {
  using Entorno = std::map<std::string, std::optional<std::string>>;
  const std::string cabecera = "Windows Registry Editor Version 5.00\r\n\r\n";
  const std::string clave = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\MORVALE\\mvlproxyserv]\r\n";
  const std::string noConfigurada =
      "[RegOpenKeyEx][SOFTWARE\\MORVALE\\mvlproxyserv]: clave no configurada. Se usan valores por defecto\n.";
  struct Caso {
    const char* nombre;
    std::string registro;  // empty: no registry file
    std::vector<std::string> actividad;
    Entorno entorno;
  };
  const Caso casos[] = {
      {"all four",
       cabecera + clave +
           "\"NivelLog\"=dword:00000002\r\n\"TiempoComprobacionCfg\"=dword:00000005\r\n"
           "\"HostActivo\"=dword:00000009\r\n\"ComprobarDNS\"=dword:00000001\r\n",
       {"ENV(MVL_DBGL=2).", "ENV(TCHECK_CFG=5).", "ENV(HOST_ACT=1).", "ENV(CHECK_DNS=1)."},
       {{"MVL_DBGL", "2"}, {"TCHECK_CFG", "5"}, {"HOST_ACT", "1"}, {"CHECK_DNS", "1"}}},
      {"the call engine's",
       cabecera + clave +
           "\"HilosTrabajo\"=dword:00000003\r\n\"MaxLlamadasRelay\"=dword:00002710\r\n"
           "\"MaxLlamadasApertura\"=dword:00000050\r\n\"MaxAperturaPorIP\"=dword:00000000\r\n"
           "\"TiempoVaciado\"=dword:0000001e\r\n\"TiempoConexionHost\"=dword:00000005\r\n"
           "\"TiempoInactividad\"=dword:00000258\r\n\"TiempoParada\"=dword:00000000\r\n"
           "\"TiempoRegistro\"=dword:0000003c\r\n\"GraciaApertura\"=dword:00000002\r\n",
       {"ENV(MVL_WORKERS=3).", "ENV(MVL_MAX_RELAY=10000).", "ENV(MVL_MAX_SETUP=80).", "ENV(MVL_MAX_SETUP_PER_IP=0).",
        "ENV(MVL_DRAIN_SECS=30).", "ENV(MVL_CONNECT_SECS=5).", "ENV(MVL_IDLE_SECS=600).", "ENV(MVL_STOP_SECS=0).",
        "ENV(MVL_RECORD_SECS=60).", "ENV(MVL_SETUP_GRACE_SECS=2)."},
       {{"MVL_WORKERS", "3"},
        {"MVL_MAX_RELAY", "10000"},
        {"MVL_MAX_SETUP_PER_IP", "0"},
        {"MVL_CONNECT_SECS", "5"},
        {"MVL_IDLE_SECS", "600"},
        {"MVL_STOP_SECS", "0"},
        {"MVL_RECORD_SECS", "60"},
        {"MVL_SETUP_GRACE_SECS", "2"}}},
      // HostActivo 0 sets nothing; zeros of the other values are set.
      {"zeros",
       cabecera + clave + "\"HostActivo\"=dword:00000000\r\n\"ComprobarDNS\"=dword:00000000\r\n",
       {"ENV(CHECK_DNS=0)."},
       {{"HOST_ACT", std::nullopt}, {"CHECK_DNS", "0"}, {"MVL_DBGL", std::nullopt}}},
      // A value of another type is not converted; a DWORD is unsigned.
      {"types",
       cabecera + clave + "\"NivelLog\"=\"2\"\r\n\"TiempoComprobacionCfg\"=dword:ffffffff\r\n",
       {"ENV(TCHECK_CFG=4294967295)."},
       {{"MVL_DBGL", std::nullopt}, {"TCHECK_CFG", "4294967295"}}},
      // The metrics address is a string; a DWORD there is of the wrong type.
      {"metrics", cabecera + clave + "\"Metricas\"=\"127.0.0.1:9470\"\r\n",
       {"ENV(MVL_METRICS=127.0.0.1:9470)."},
       {{"MVL_METRICS", "127.0.0.1:9470"}}},
      {"metrics as a number", cabecera + clave + "\"Metricas\"=dword:000024ee\r\n", {}, {{"MVL_METRICS", std::nullopt}}},
      // The trusted balancers are a string too.
      {"balancers", cabecera + clave + "\"ProxyDesde\"=\"10.0.0.5,10.0.1.\"\r\n",
       {"ENV(MVL_PROXY_FROM=10.0.0.5,10.0.1.)."},
       {{"MVL_PROXY_FROM", "10.0.0.5,10.0.1."}}},
      // Key and value names compare without regard to case.
      {"case", cabecera + "[HKEY_LOCAL_MACHINE\\software\\morvale\\MVLPROXYSERV]\r\n\"nivellog\"=dword:00000003\r\n",
       {"ENV(MVL_DBGL=3)."},
       {{"MVL_DBGL", "3"}}},
      {"other key only", cabecera + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\MORVALE\\otro]\r\n\"NivelLog\"=dword:00000003\r\n",
       {noConfigurada},
       {{"MVL_DBGL", std::nullopt}}},
      {"no file", "", {noConfigurada}, {{"MVL_DBGL", std::nullopt}}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    for (const char* v : kVariables) unsetenv(v);
    Prepara({programa_});
    std::filesystem::remove(RutaActividad());
    const std::string registro = dir_ / "registry.reg";
    std::filesystem::remove(registro);
    if (!c.registro.empty()) prueba::EscribeFichero(registro, c.registro);
    setenv("MVL_REGISTRY", registro.c_str(), 1);

    std::string servicio = "mvlproxyserv";
    char* argv[] = {servicio.data(), nullptr};
    LeeRegistroServicio(1, argv);

    EXPECT_THAT(sitioservicio::Mensajes(prueba::LeeFichero(RutaActividad())), ElementsAreArray(c.actividad));
    for (const auto& [variable, valor] : c.entorno) {
      const char* v = getenv(variable.c_str());
      EXPECT_EQ(v != nullptr ? std::optional<std::string>(v) : std::nullopt, valor) << variable;
    }
  }
}

TEST_F(Marco, ARegistryThatCannotBeReadIsReportedWithItsError) {
  Prepara({programa_});
  // A directory where the registry file should be: it exists but cannot be read.
  std::filesystem::create_directories(dir_ / "registry.reg");
  setenv("MVL_REGISTRY", (dir_ / "registry.reg").c_str(), 1);
  std::string servicio = "mvlproxyservB";
  char* argv[] = {servicio.data(), nullptr};
  LeeRegistroServicio(1, argv);
  EXPECT_THAT(sitioservicio::Mensajes(prueba::LeeFichero(RutaActividad())),
              ElementsAreArray({"[RegOpenKeyEx][SOFTWARE\\MORVALE\\mvlproxyservB]: error " + std::to_string(EISDIR) +
                                "\n."}));
  EXPECT_EQ(getenv("MVL_DBGL"), nullptr);
}

}  // namespace
