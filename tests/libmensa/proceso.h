// Test helpers shared by the libmensa tests: a test body run in a process of its
// own, and a capture of standard error.  Files, folders and waits come from
// tests/support.
//
// The library's state (registry, FdSetRead, key base, log setting) is process-wide
// and never reset, as the product's processes expect; each test that touches it
// runs in a fresh child so that tests neither see nor disturb each other's state,
// whichever way the test binary is run.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/support/ficheros.h"

namespace prueba {

using Reloj = std::chrono::steady_clock;

// Exit status of a child whose test was skipped.
inline constexpr int kSaltado = 77;

// Runs `cuerpo` in a child process; its gtest failures print there and fail the
// child, which fails the test here.  A child that outlives `limite` is killed.
inline void EnProcesoPropio(const std::function<void()>& cuerpo,
                            std::chrono::seconds limite = std::chrono::seconds(120)) {
  fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0) << "fork";
  if (pid == 0) {
    cuerpo();
    fflush(nullptr);
    exit(::testing::Test::HasFailure() ? 1 : ::testing::Test::IsSkipped() ? kSaltado : 0);
  }
  int status = 0;
  const auto fin = Reloj::now() + limite;
  pid_t r = 0;
  while ((r = waitpid(pid, &status, WNOHANG)) == 0 && Reloj::now() < fin)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (r == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the child did not end within " << limite.count() << " s";
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kSaltado) GTEST_SKIP() << "skipped in the child";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "child status " << status << (WIFSIGNALED(status) ? " (signal)" : "");
}

// Sends standard error to a file for its lifetime; what was written can be read
// back at any time.  When the test has failed by the end, the captured text is
// copied to the real standard error so that nothing is hidden.
class CapturaStderr {
 public:
  CapturaStderr() {
    char plantilla[] = "/tmp/mensa-stderrXXXXXX";
    const int fd = mkstemp(plantilla);
    ruta_ = plantilla;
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
  std::string Texto() const {
    fflush(stderr);
    return LeeFichero(ruta_);
  }

 private:
  std::string ruta_;
  int guardado_ = -1;
};

}  // namespace prueba
