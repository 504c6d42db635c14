// A test program that runs the gateway's start-up and then, instead of the accept
// loop, does what its one argument says, so that the signal paths can be tried
// without a listener:
//   espera  waits for a stop signal (at most 30 s, then ends with 0)
//   segv, fpe, ill, abrt  raises that fault signal
// It writes "listo" to stdout once the start-up succeeded; a failed start-up ends it
// with 1.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "gateway/inicio.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (IniciaProxy(nullptr) != 1) return 1;
  fputs("listo\n", stdout);
  fflush(stdout);
  const char* que = argv[1];
  struct {
    const char* nombre;
    int sig;
  } fallos[] = {{"segv", SIGSEGV}, {"fpe", SIGFPE}, {"ill", SIGILL}};
  for (const auto& f : fallos) {
    if (std::strcmp(que, f.nombre) == 0) raise(f.sig);
  }
  // The way a failed assertion ends the process.
  if (std::strcmp(que, "abrt") == 0) abort();
  if (std::strcmp(que, "espera") != 0) return 2;
  // A bound, so that a test that forgets the child leaves nothing behind for long.
  auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < limite) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}
