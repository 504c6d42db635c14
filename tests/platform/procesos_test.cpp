/*
 * Tests the process helpers by launching proceso_prueba, which writes what it found at its start
 * to the file named by PRUEBA_SALIDA. SetUp points that file into a fresh temporary directory and
 * sets PRUEBA_VAR. Each test reads the report through Informe before it ends or waits for the
 * child. The own-name, process-list and base-name helpers are checked too.
 */
#include "platform/procesos.h"

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/support/ficheros.h"

namespace {

using namespace std::chrono_literals;

const std::string kHijo = std::string(MVL_BIN_DIR) + "/proceso_prueba";
constexpr auto kPlazo = 10s;

class Procesos : public ::testing::Test {
 protected:
  void SetUp() override {
    salida_ = dir_ + "/salida.txt";
    setenv("PRUEBA_SALIDA", salida_.c_str(), 1);
    setenv("PRUEBA_VAR", "heredada", 1);
    unsetenv("PRUEBA_SALIR");
  }
  void TearDown() override {
    unsetenv("PRUEBA_SALIDA");
    unsetenv("PRUEBA_VAR");
    unsetenv("PRUEBA_SALIR");
  }
  std::string Informe() {
    // The child writes under a temporary name and then renames, so once the file exists all of its
    // content is there.
    EXPECT_TRUE(prueba::EsperaHasta([&] { return access(salida_.c_str(), F_OK) == 0; }, kPlazo));
    return prueba::LeeFichero(salida_);
  }
  prueba::DirTemporal temporal_;
  // Members are initialized in declaration order, so temporal_ must come first for dir_ to read a
  // real path.
  const std::string dir_ = temporal_.ruta();
  std::string salida_;
};

TEST_F(Procesos, HiddenChildRunsDetachedWithTheCallersEnvironmentAndDirectory) {
  // A descriptor of ours that the child must not get.
  int fd = dup(1);
  // A descriptor open above the standard three in this process; the report's "fd3 cerrado" shows
  // that the child did not inherit it.
  ASSERT_GE(fd, 3);
  char previo[4096];
  ASSERT_NE(getcwd(previo, sizeof previo), nullptr);
  ASSERT_EQ(symlink(kHijo.c_str(), (dir_ + "/hijo").c_str()), 0);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  procesos::Proceso p;
  // A bare name is a file of the working directory.
  int err = procesos::CreaOculto("hijo", p);
  // The directory is restored before err is asserted, so a failure does not leave the test process
  // inside the temporary directory.
  ASSERT_EQ(chdir(previo), 0);
  close(fd);
  ASSERT_EQ(err, 0);
  std::string informe = Informe();
  EXPECT_NE(informe.find("cwd " + dir_ + "\n"), std::string::npos) << informe;
  EXPECT_NE(informe.find("sesion propia\n"), std::string::npos) << informe;
  for (const char* linea : {"fd0 /dev/null\n", "fd1 /dev/null\n", "fd2 /dev/null\n", "fd3 cerrado\n",
                            "var heredada\n"})
    EXPECT_NE(informe.find(linea), std::string::npos) << linea << informe;
  // The child waits in pause forever, so it ends only through Termina, and its status shows
  // SIGKILL.
  EXPECT_EQ(procesos::Termina(p), 0);
  int st = 0;
  ASSERT_EQ(procesos::Espera(p, kPlazo, &st), 0);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
}

TEST_F(Procesos, MissingProgramFailsWithFileNotFound) {
  procesos::Proceso p;
  EXPECT_EQ(procesos::CreaOculto(dir_ + "/no_existe", p), ENOENT);
  EXPECT_FALSE(p.valido());
  // Not searched in PATH either.
  EXPECT_EQ(procesos::CreaOculto("sh", p), ENOENT);
}

TEST_F(Procesos, WaitTimesOutThenSeesTheEndAndEndingTwiceIsHarmless) {
  procesos::Proceso p;
  ASSERT_EQ(procesos::CreaOculto(kHijo, p), 0);
  Informe();
  // The child is still paused, so a 20 ms wait answers ETIMEDOUT.
  EXPECT_EQ(procesos::Espera(p, 20ms), ETIMEDOUT);
  // One thread waits without limit while another ends the child.
  int err = -1, st = 0;
  std::thread esperando([&] { err = procesos::Espera(p, -1ms, &st); });
  EXPECT_EQ(procesos::Termina(p), 0);
  esperando.join();
  EXPECT_EQ(err, 0);
  EXPECT_TRUE(WIFSIGNALED(st));
  // Waited for: a second end reaches nothing, a second wait answers the same.
  EXPECT_EQ(procesos::Termina(p), ESRCH);
  int st2 = 0;
  // Once reaped, a zero-length wait answers 0 with the same status as the first wait.
  EXPECT_EQ(procesos::Espera(p, 0ms, &st2), 0);
  EXPECT_EQ(st2, st);
}

TEST_F(Procesos, ExitStatusOfAChildThatEndsByItself) {
  setenv("PRUEBA_SALIR", "7", 1);
  procesos::Proceso p;
  ASSERT_EQ(procesos::CreaOculto(kHijo, p), 0);
  int st = 0;
  ASSERT_EQ(procesos::Espera(p, kPlazo, &st), 0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 7);
  // The child ended by itself and was waited for, so ending it reaches nothing.
  EXPECT_EQ(procesos::Termina(p), ESRCH);
}

TEST_F(Procesos, OwnNameAndTheProcessList) {
  std::string propio = procesos::NombrePropio();
  // The test binary is named platform_test, and NombrePropio gives an absolute path.
  EXPECT_EQ(procesos::NombreBase(propio), "platform_test");
  EXPECT_EQ(propio[0], '/');
  procesos::Proceso p;
  ASSERT_EQ(procesos::CreaOculto(kHijo, p), 0);
  Informe();
  bool yo = false, hijo = false;
  for (const auto& i : procesos::Lista()) {
    if (i.pid == getpid()) yo = i.ejecutable == propio;
    if (i.pid == p.pid()) hijo = procesos::NombreBase(i.ejecutable) == "proceso_prueba";
  }
  EXPECT_TRUE(yo);
  EXPECT_TRUE(hijo);
  procesos::Termina(p);
  procesos::Espera(p, kPlazo);
  EXPECT_STREQ(procesos::kSufijoEjecutable, "");
}

TEST(ProcesosNombreBase, CutsTheDirectories) {
  const std::pair<const char*, const char*> casos[] = {
      {"/usr/bin/bitasrv", "bitasrv"}, {"bitasrv", "bitasrv"}, {"/a/", ""}, {"", ""}};
  for (const auto& [ruta, base] : casos) EXPECT_EQ(procesos::NombreBase(ruta), base) << ruta;
}

}  // namespace
