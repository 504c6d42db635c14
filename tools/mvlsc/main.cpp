#include <csignal>

#include "tools/mvlsc/mvlsc.h"

int main(int argc, char** argv) {
  // A service that dies while its parameters are sent must not end the launcher.
  signal(SIGPIPE, SIG_IGN);
  return mvlsc::Ejecuta(argc, argv);
}
