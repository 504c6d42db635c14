/*
 * Tests the process-wide log. AlarmaInit opens a file at a level. Alarma writes each line under a
 * date, time and milliseconds head and drops it when its level is above the set one. AlarmaSet
 * installs a whole setting and refuses one with a level but no stream. AlarmaReabre opens the
 * named file again after a rotation. AlarmaErr writes to stderr. The setting outlives each test,
 * so the fixture's TearDown must switch it off, or one test's stream would take the next test's
 * lines.
 */
#include "common/alarma/alarma.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

std::string LeeFichero(const std::string& ruta) {
  std::ifstream f(ruta);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Each test gets a fresh file and leaves the log off.
class AlarmaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp writes the real name over the XXXXXX in place. The descriptor is closed at once
    // because AlarmaInit opens the path by itself.
    char plantilla[] = "/tmp/alarmaXXXXXX";
    int fd = mkstemp(plantilla);
    ASSERT_GE(fd, 0);
    close(fd);
    ruta_ = plantilla;
  }
  void TearDown() override {
    // Level 0 with no stream is accepted, unlike level 1 with none in
    // SetRefusesLevelWithoutStream, so this turns the log off before the file is unlinked.
    AlarmaCfg apagado{0, nullptr};
    AlarmaSet(&apagado);
    unlink(ruta_.c_str());
  }
  std::string ruta_;
};

const std::regex kCabecera(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3} )");

}  // namespace

TEST_F(AlarmaTest, LevelFiltersAndHeadIsDateTimeMillis) {
  // At level 2, messages of level 1 and 2 are written and level 3 is dropped. regex_match must
  // cover the whole file, so a third line, a missing head or a changed format string fails.
  AlarmaInit(2, ruta_.c_str());
  Alarma(1, "[CFG][ln %d][listen %d][%s:%d]\n", 3, 0, "0.0.0.0", 7777);
  Alarma(2, "dos\n");
  Alarma(3, "tres\n");
  std::string s = LeeFichero(ruta_);
  std::regex linea(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3} \[CFG\]\[ln 3\]\[listen 0\]\[0\.0\.0\.0:7777\]\n)"
                   R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3} dos\n)");
  EXPECT_TRUE(std::regex_match(s, linea)) << s;
}

TEST_F(AlarmaTest, LevelZeroOpensNothingAndWritesNothing) {
  // The file is removed first, so the access check proves that level 0 does not even create it.
  unlink(ruta_.c_str());
  AlarmaInit(0, ruta_.c_str());
  Alarma(1, "nada\n");
  EXPECT_NE(access(ruta_.c_str(), F_OK), 0);
  EXPECT_EQ(AlarmaNivel(), 0);
}

TEST_F(AlarmaTest, UnopenablePathFallsBackToStderr) {
  // The level survives the failed open: only the stream changes.
  AlarmaCfg* cfg = AlarmaInit(2, "/nonexistent-dir/x.log");
  EXPECT_EQ(cfg->fp, stderr);
  EXPECT_EQ(cfg->nivel, 2);
}

TEST_F(AlarmaTest, SetRefusesLevelWithoutStream) {
  AlarmaCfg malo{1, nullptr};
  EXPECT_EQ(AlarmaSet(&malo), 0);
  AlarmaCfg bueno{1, stderr};
  EXPECT_EQ(AlarmaSet(&bueno), 1);
  EXPECT_EQ(AlarmaNivel(), 1);
}

TEST_F(AlarmaTest, TagShowsOnExactlyOneLine) {
  AlarmaInit(1, ruta_.c_str());
  // The tag is a one-shot: it goes after the head of the next line only, and then the global is
  // back to nullptr.
  g_AlarmaFuente = ".\\mvlipc";
  Alarma(1, "uno\n");
  Alarma(1, "dos\n");
  std::string s = LeeFichero(ruta_);
  EXPECT_NE(s.find(" [.\\mvlipc] uno\n"), std::string::npos) << s;
  EXPECT_EQ(s.find("[.\\mvlipc] dos"), std::string::npos) << s;
  EXPECT_EQ(g_AlarmaFuente.load(), nullptr);
}

TEST_F(AlarmaTest, ErrWritesErrnoLineOnlyWhenAsked) {
  testing::internal::CaptureStderr();
  errno = 0;
  // The errno line comes only from a first argument of 0 with a nonzero errno: the first and third
  // calls must add none.
  AlarmaErr(0, "sin error");
  errno = 2;
  AlarmaErr(0, "con error");
  AlarmaErr(1, "sin errno pedido");
  std::string s = testing::internal::GetCapturedStderr();
  EXPECT_EQ(errno, 2);  // not reset
  std::string esperado2 = std::string("\terrno = 2. ") + strerror(2) + "\n";
  EXPECT_NE(s.find("con error\n" + esperado2), std::string::npos) << s;
  EXPECT_EQ(s.find("sin error\n\terrno"), std::string::npos) << s;
  EXPECT_EQ(s.find("sin errno pedido\n\terrno"), std::string::npos) << s;
}

TEST_F(AlarmaTest, ConcurrentLinesAreWhole) {
  AlarmaInit(1, ruta_.c_str());
  std::vector<std::thread> hilos;
  // 8 threads of 200 lines each gives the 1600 counted below. A line broken by another thread's
  // write would fail the per-line match or change the count.
  for (int t = 0; t < 8; ++t)
    hilos.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Alarma(1, "hilo %d linea %d fin\n", t, i);
    });
  for (auto& h : hilos) h.join();
  std::istringstream in(LeeFichero(ruta_));
  std::string linea;
  int n = 0;
  std::regex forma(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3} hilo \d linea \d+ fin)");
  while (std::getline(in, linea)) {
    ++n;
    EXPECT_TRUE(std::regex_match(linea, forma)) << linea;
  }
  EXPECT_EQ(n, 1600);
}

// What logrotate's `create` does before SIGUSR1: the file renamed and, in `create`
// mode, an empty one made in its place (or none, and the reopen makes it).  The
// setting handed on with AlarmaSet (libmensa's copy) follows to the new file.
TEST_F(AlarmaTest, AReopenSendsTheNextLinesToTheFileThatBearsTheNameNow) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows does not let another program rename a file the C library holds open (logrotate's way): "
                  "there is no rotation for a reopen to follow";
#endif
  for (bool creado : {true, false}) {
    SCOPED_TRACE(creado ? "create" : "nocreate");
    const std::string rotado = ruta_ + ".1";
    AlarmaCfg* cfg = AlarmaInit(1, ruta_.c_str());
    // Snapshot taken while the old file is open; reinstalling it after the reopen must not send
    // lines back to the rotated file.
    const AlarmaCfg copia = *cfg;
    Alarma(1, "antes\n");
    ASSERT_EQ(rename(ruta_.c_str(), rotado.c_str()), 0);
    if (creado) std::ofstream(ruta_).flush();
    Alarma(1, "entre\n");  // the rename alone changes nothing: the file stays open
    // In the nocreate pass no file bears the name here, so the reopen creates it.
    EXPECT_EQ(AlarmaReabre(), 0);
    Alarma(1, "despues\n");
    ASSERT_EQ(AlarmaSet(&copia), 1);
    Alarma(1, "por la copia\n");
    const std::string viejo = LeeFichero(rotado);
    const std::string nuevo = LeeFichero(ruta_);
    EXPECT_NE(viejo.find("antes\n"), std::string::npos) << viejo;
    EXPECT_NE(viejo.find("entre\n"), std::string::npos) << viejo;
    EXPECT_EQ(viejo.find("despues"), std::string::npos) << viejo;
    EXPECT_NE(nuevo.find("despues\n"), std::string::npos) << nuevo;
    EXPECT_NE(nuevo.find("por la copia\n"), std::string::npos) << nuevo;
    unlink(rotado.c_str());
    unlink(ruta_.c_str());
  }
}

TEST_F(AlarmaTest, AReopenOfALogOnStderrOrOffChangesNothing) {
  AlarmaCfg apagado{0, nullptr};
  AlarmaSet(&apagado);
  EXPECT_EQ(AlarmaReabre(), 0);
  // A null path means stderr, and a reopen there has no file to follow.
  AlarmaInit(1, nullptr);
  EXPECT_EQ(AlarmaReabre(), 0);
  AlarmaCfg* cfg = AlarmaInit(1, nullptr);
  EXPECT_EQ(cfg->fp, stderr);
}
