// The environment on Windows: the C library's copy (getenv) and the process's own
// (what CreateProcess hands a child) are set together by _putenv.
#include "platform/entorno.h"

#include <cerrno>
#include <cstdlib>
#include <string>

namespace plataforma {

namespace {
// "NOMBRE=valor"; an empty value removes the variable, as on Windows it cannot be
// set to an empty text.
int Pon(const char* nombre, const char* valor) {
  const std::string asignacion = std::string(nombre) + "=" + valor;
  return _putenv(asignacion.c_str()) == 0 ? 0 : errno;
}
}  // namespace

int PonVariable(const char* nombre, const char* valor) { return Pon(nombre, valor); }

int QuitaVariable(const char* nombre) { return Pon(nombre, ""); }

}  // namespace plataforma
