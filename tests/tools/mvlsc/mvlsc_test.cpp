// mvlsc in-process: how `create` reads its words and options, and the systemd unit
// it writes for an installed service.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/scm.h"
#include "tests/support/proceso.h"
#include "tools/mvlsc/mvlsc.h"

namespace {

// Each test points the service manager's record folder at a temporary directory through the
// environment variable, so create writes its records there. TearDown removes the variable
// afterwards.
class Mvlsc : public ::testing::Test {
 protected:
  void SetUp() override { setenv(scm::kVarDirectorio, (dir_ / "scm").c_str(), 1); }
  void TearDown() override { unsetenv(scm::kVarDirectorio); }

  // Builds argv with "mvlsc" as argv[0], the same way Lee does, and returns mvlsc::Ejecuta's exit
  // status.
  static int Sc(std::vector<std::string> args) {
    args.insert(args.begin(), "mvlsc");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return mvlsc::Ejecuta(static_cast<int>(args.size()), argv.data());
  }

  // The installed record; false when there is none.
  static bool Registro(const std::string& nombre, scm::ConfigServicio& c) {
    // Opens the manager for reading, then the named service, then its configuration; the first
    // step that returns nonzero makes the result false.
    scm::Gestor g;
    scm::Servicio s;
    return scm::AbreGestor(scm::Acceso::Lectura, g) == 0 && scm::Abre(g, nombre, s) == 0 && scm::LeeConfig(s, c) == 0;
  }

  prueba::DirTemporal dir_;
};

// Options come before and after the name and command line. A value starting with dashes, such as
// the description, is still taken as that option's value.
TEST_F(Mvlsc, CreateTakesItsOptionsAnywhereAfterTheCommand) {
  ASSERT_EQ(Sc({"create", "--start", "auto", "uno", "--display", "Uno visible", "/opt/uno -x", "--description",
                "--con guiones--"}),
            0);
  scm::ConfigServicio c;
  ASSERT_TRUE(Registro("uno", c));
  EXPECT_EQ(c.lineaComandos, "/opt/uno -x");
  EXPECT_EQ(c.nombreVisible, "Uno visible");
  EXPECT_EQ(c.descripcion, "--con guiones--");
  EXPECT_EQ(c.arranque, scm::TipoArranque::Automatico);

  // Without --display the name is shown; without --start it starts on demand.
  ASSERT_EQ(Sc({"create", "dos", "/opt/dos"}), 0);
  ASSERT_TRUE(Registro("dos", c));
  EXPECT_EQ(c.nombreVisible, "dos");
  EXPECT_EQ(c.arranque, scm::TipoArranque::Manual);
}

// Several of these cases already give a valid name "tres" and a command line, so a create that
// registered before failing would leave the record checked below.
TEST_F(Mvlsc, UsageErrorsInstallNothingAndEndWithTwo) {
  const std::vector<std::vector<std::string>> malas = {
      {},                                                  // no command
      {"orden"},                                           // unknown command
      {"--nada"},                                          // unknown option
      {"create", "tres"},                                  // no command line
      {"create", "tres", "/opt/tres", "sobra"},
      {"create", "tres", "/opt/tres", "--start", "siempre"},
      {"create", "tres", "/opt/tres", "--display"},        // no value
      {"create", "tres", "/opt/tres", "--otra", "x"},
      {"query"},
      {"list", "sobra"},
  };
  // Every usage error ends with status 2.
  for (const auto& args : malas) EXPECT_EQ(Sc(args), 2) << (args.empty() ? "(none)" : args[0]);
  scm::ConfigServicio c;
  EXPECT_FALSE(Registro("tres", c));
}

// The ExecReload line appears only when the program's file name is exactly mvlproxyserv: whether
// given with a path, quoted with a space and followed by an argument, or bare. A similar name or a
// directory of that name does not count.
TEST(Unidad, OnlyTheGatewayServiceReloadsWithSighup) {
  const std::pair<const char*, bool> casos[] = {
      {"/var/lib/morvale/mvlproxyserv/mvlproxyserv", true},
      {"\"/opt/con blanco/mvlproxyserv\" B", true},  // an instance: same program
      {"mvlproxyserv", true},
      {"/var/lib/morvale/mvlproxylogserv/mvlproxylogserv", false},  // SIGHUP would end it
      {"/opt/mvlproxyserv/otro", false},
      {"/opt/mvlproxyserv2", false},
  };
  for (const auto& [linea, recarga] : casos) {
    scm::ConfigServicio c;
    c.nombre = "servicio";
    c.lineaComandos = linea;
    std::string u;
    // TextoUnidad returns 0 for every one of these command lines.
    ASSERT_EQ(mvlsc::TextoUnidad(c, "/var/lib/morvale/scm", u), 0) << linea;
    EXPECT_EQ(u.find("ExecReload=/bin/kill -HUP $MAINPID\n") != std::string::npos, recarga) << linea << "\n" << u;
  }
}

}  // namespace
