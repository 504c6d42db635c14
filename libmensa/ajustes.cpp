/*
 * Reads the key base and home folder from the environment at each call; LeeKeyBase also stores the
 * base in an atomic, which KeyBase returns on any thread.
 */
#include "libmensa/ajustes.h"

#include <atomic>
#include <cstdlib>

#include "common/texto/entero.h"

namespace mensa {

namespace {
std::atomic<int> g_keyBase{0};
}  // namespace

int LeeKeyBase() {
  const char* s = getenv(kEnvKeyBase);
  const int base = s != nullptr ? mvl::texto::EnteroAcotado(s) : kKeyBaseDefecto;
  g_keyBase.store(base);
  return base;
}

int KeyBase() { return g_keyBase.load(); }

std::string LeeCarpetaHome() {
  const char* home = getenv(kEnvHome);
  return home != nullptr ? home : ".";
}

}  // namespace mensa
