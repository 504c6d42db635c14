/*
 * Linux environment: setenv overwrites any existing value, unsetenv removes it; failures return
 * errno.
 */
#include "platform/entorno.h"

#include <cerrno>
#include <cstdlib>

namespace plataforma {

int PonVariable(const char* nombre, const char* valor) { return setenv(nombre, valor, 1) == 0 ? 0 : errno; }

int QuitaVariable(const char* nombre) { return unsetenv(nombre) == 0 ? 0 : errno; }

}  // namespace plataforma
