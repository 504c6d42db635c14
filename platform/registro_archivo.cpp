// The registry of the Linux build: keys and values from the registry file.
#include <cerrno>
#include <cstdlib>

#include "platform/archivos.h"
#include "platform/registro.h"
#include "platform/registro_interno.h"

namespace registro {

std::string RutaRegistro() {
  const char* r = getenv("MVL_REGISTRY");
  return r != nullptr && *r != '\0' ? r : kRutaPorDefecto;
}

int AbreClave(const std::string& ruta, Clave& clave) {
  clave = Clave{};
  std::string bytes;
  // No registry file is a registry without keys.
  if (int err = plataforma::LeeArchivo(RutaRegistro(), bytes); err != 0) return err == ENOENT ? kNoEncontrado : err;
  Contenido c = Interpreta(bytes);
  std::string buscada = Mayus(ruta);
  while (!buscada.empty() && buscada.back() == '\\') buscada.pop_back();
  while (!buscada.empty() && buscada.front() == '\\') buscada.erase(0, 1);
  bool existe = false;
  for (const auto& [r, valores] : c) {
    if (r == buscada) {
      existe = true;
      clave.valores = valores;
    } else if (buscada.empty() || (r.size() > buscada.size() && r.compare(0, buscada.size(), buscada) == 0 &&
                                   r[buscada.size()] == '\\')) {
      existe = true;  // a parent of a key that is there
    }
  }
  if (!existe) return kNoEncontrado;
  clave.abierta = true;
  return 0;
}

}  // namespace registro
