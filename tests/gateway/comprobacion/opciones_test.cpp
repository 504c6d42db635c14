// The gateway programs' command lines: --check on a folder (exit code, findings on
// standard output), --help and --version, and a word they do not know.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/proceso.h"

namespace {

using namespace prueba;

// Runs a gateway program in `dir` to its end.
Resultado Ejecuta(const std::string& programa, const std::vector<std::string>& args, const std::string& dir,
                  std::map<std::string, std::string> entorno = {}) {
  Proceso::Opciones op;
  op.dir = dir;
  op.etiqueta = "orden";
  op.quitar = {"MVL_METRICS", "MVL_PROXY_FROM"};
  for (auto& [k, v] : entorno) std::erase(op.quitar, k);
  op.entorno = std::move(entorno);
  return prueba::Ejecuta(Programa(programa), args, op, 30s);
}

class OpcionesTest : public ::testing::Test {
 protected:
  DirTemporal aqui_;  // the programs' working directory (their output files go here)
  DirTemporal sitio_;
};

TEST_F(OpcionesTest, CheckTellsByItsExitCodeWhetherTheGatewayWouldStart) {
  sitio_.Escribe("mvlproxy.cfg", "[127.0.0.1:7777]\nip morvale = 127.0.0.1:7001\n[]\n");
  Resultado r = Ejecuta("mvlproxy", {"--check", sitio_.ruta()}, aqui_.ruta());
  EXPECT_EQ(r.estado, 0) << r.salida << r.errores;
  EXPECT_NE(r.salida.find("configuration is valid: 1 listener, 1 route"), std::string::npos) << r.salida;

  sitio_.Escribe("mvlproxy.cfg", "[127.0.0.1:7777]\nip morvale = 127.0.0.1:7001\nreintentos\n");
  r = Ejecuta("mvlproxy", {"-c", sitio_.ruta()}, aqui_.ruta());
  EXPECT_EQ(r.estado, 1);
  EXPECT_NE(r.salida.find("mvlproxy.cfg:3: error: [CFG][mvlproxy.cfg][ln 3][reintentos]:formato opcion incorrecto.\n"),
            std::string::npos)
      << r.salida;

  // Without a folder: the working directory.
  r = Ejecuta("mvlproxy", {"--check"}, sitio_.ruta());
  EXPECT_EQ(r.estado, 1) << r.salida;
  r = Ejecuta("mvlproxy", {"--check"}, aqui_.ruta());
  EXPECT_EQ(r.estado, 1) << r.salida;
  EXPECT_NE(r.salida.find("mvlproxy.cfg: error: no se puede abrir"), std::string::npos) << r.salida;

  // A balancer entry that is neither an address nor a prefix: a warning, the rest used.
  sitio_.Escribe("mvlproxy.cfg", "[127.0.0.1:7777]\nip morvale = 127.0.0.1:7001\n[]\n");
  r = Ejecuta("mvlproxy", {"--check", sitio_.ruta()}, aqui_.ruta(), {{"MVL_PROXY_FROM", "10.0.0.5, 10.1, 0.0.0.0"}});
  EXPECT_EQ(r.estado, 0) << r.salida;
  EXPECT_NE(r.salida.find("MVL_PROXY_FROM: warning: [10.1] no es una IP ni un prefijo terminado en '.'"),
            std::string::npos)
      << r.salida;
  EXPECT_NE(r.salida.find("MVL_PROXY_FROM: warning: [0.0.0.0] no es una IP"), std::string::npos) << r.salida;
  EXPECT_NE(r.salida.find("2 warnings"), std::string::npos) << r.salida;

  r = Ejecuta("mvlproxy", {"--check", aqui_ / "no-such-folder"}, aqui_.ruta());
  EXPECT_EQ(r.estado, 1);
  EXPECT_NE(r.errores.find("no-such-folder"), std::string::npos) << r.errores;
}

TEST_F(OpcionesTest, HelpAndVersionAnswerAndExitZero) {
  struct Caso {
    const char* programa;
    const char* opcion;
    const char* texto;
  };
  const Caso casos[] = {
      {"mvlproxy", "--help", "--check [DIR]"},
      {"mvlproxy", "-h", "Usage: mvlproxy"},
      {"mvlproxy", "--version", "mvlproxy (Morvale/PX) 52.1.3"},
      {"mvlproxyserv", "--help", "install [WORD]"},
      {"mvlproxyserv", "--version", "mvlproxyserv (Morvale/PX) 52.1.3"},
  };
  for (const Caso& c : casos) {
    const Resultado r = Ejecuta(c.programa, {c.opcion}, aqui_.ruta());
    EXPECT_EQ(r.estado, 0) << c.programa << " " << c.opcion;
    EXPECT_NE(r.salida.find(c.texto), std::string::npos) << c.programa << " " << c.opcion << ":\n" << r.salida;
  }
}

// The folder attached or as the next word, from the console program and from the
// service's, whose unit checks its folder so before a reload.
TEST_F(OpcionesTest, TheCheckTakesItsFolderAttachedOrNextInBothGatewayPrograms) {
  for (const char* programa : {"mvlproxy", "mvlproxyserv"}) {
    sitio_.Escribe("mvlproxy.cfg", "[127.0.0.1:7777]\nip morvale = 127.0.0.1:7001\n[]\n");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--check=" + sitio_.ruta()},
                                                 {"-c" + sitio_.ruta()}, {"--check", sitio_.ruta()}}) {
      const Resultado r = Ejecuta(programa, args, aqui_.ruta());
      EXPECT_EQ(r.estado, 0) << programa << " " << args[0] << "\n" << r.salida << r.errores;
      EXPECT_NE(r.salida.find(sitio_.ruta() + ": configuration is valid"), std::string::npos) << r.salida;
    }
    sitio_.Escribe("mvlproxy.cfg", "[127.0.0.1:7777]\nesto no vale\n");
    const Resultado r = Ejecuta(programa, {"--check", sitio_.ruta()}, aqui_.ruta());
    EXPECT_EQ(r.estado, 1) << programa;
    EXPECT_NE(r.salida.find("mvlproxy.cfg:2: error:"), std::string::npos) << r.salida;
  }
}

// The gateway itself takes no word: a word is a usage error, not a gateway started
// on a mistyped line.
TEST_F(OpcionesTest, AnUnknownOptionAWordOrASecondFolderIsAUsageError) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--verbose"}, {"-x", "extra"}, {"--check", "a", "b"},
                                               {"extra"}, {"--check=a", "b"}}) {
    const Resultado r = Ejecuta("mvlproxy", args, aqui_.ruta());
    EXPECT_EQ(r.estado, 2) << args[0];
    EXPECT_NE(r.errores.find("mvlproxy --help"), std::string::npos) << r.errores;
    EXPECT_EQ(r.errores.find("V52 R1"), std::string::npos) << "the gateway must not have started";
  }
}

}  // namespace
