// A test body run in a process of its own, and a capture of standard error: for the
// tests of state that is process-wide and never reset (libmensa's registry, key base
// and log setting), so that tests neither see nor disturb each other's state,
// whichever way the test binary is run.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <unistd.h>

#include "common/ficheros/ficheros.h"
#include "platform/entorno.h"
#include "tests/support/ficheros.h"
#include "tests/support/proceso.h"

namespace prueba {

using Reloj = std::chrono::steady_clock;

// Exit status of a child whose test was skipped.
inline constexpr int kSaltado = 77;

// Runs `cuerpo` in a child process; its gtest failures print there and fail the
// child, which fails the test here.  A child that outlives `limite` is killed.
inline void EnProcesoPropio(const std::function<void()>& cuerpo,
                            std::chrono::seconds limite = std::chrono::seconds(120)) {
  // The current test, for a child that runs this program again (Windows).
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filtro = std::string(test->test_suite_name()) + "." + test->name();
  plataforma::PonVariable("MVL_PRUEBA_FILTRO", filtro.c_str());
  Proceso hijo([&cuerpo] {
    cuerpo();
    return ::testing::Test::HasFailure() ? 1 : ::testing::Test::IsSkipped() ? kSaltado : 0;
  });
  const std::optional<int> estado = hijo.Espera(limite);
  // Killed and reaped by the destructor.
  if (!estado) FAIL() << "the child did not end within " << limite.count() << " s";
  if (*estado == kSaltado) GTEST_SKIP() << "skipped in the child";
  EXPECT_EQ(*estado, 0) << "child status " << *estado << (hijo.SenalFinal() ? " (signal)" : "");
}

// Sends standard error to a file for its lifetime; what was written can be read
// back at any time.  When the test has failed by the end, the captured text is
// copied to the real standard error so that nothing is hidden.
class CapturaStderr {
 public:
  CapturaStderr() {
    std::string plantilla = PlantillaTemporal("mensa-stderr");
    // mkstemp's name, opened again shared: Windows' mkstemp lets no one else read
    // the file while it is open.
    close(mkstemp(plantilla.data()));
    ruta_ = plantilla;
    const int fd = mvl::ficheros::AbreParaAnadir(ruta_.c_str());
    fflush(stderr);
    guardado_ = dup(2);
    dup2(fd, 2);
    close(fd);
  }
  ~CapturaStderr() {
    fflush(stderr);
    dup2(guardado_, 2);
    close(guardado_);
    if (::testing::Test::HasFailure()) fprintf(stderr, "--- captured stderr ---\n%s\n", Texto().c_str());
    unlink(ruta_.c_str());
  }
  CapturaStderr(const CapturaStderr&) = delete;
  CapturaStderr& operator=(const CapturaStderr&) = delete;
  // Standard error is a text stream: read as text.
  std::string Texto() const {
    fflush(stderr);
    return LeeTexto(ruta_);
  }

 private:
  std::string ruta_;
  int guardado_ = -1;
};

}  // namespace prueba
