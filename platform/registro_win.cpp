// The registry on Windows: HKEY_LOCAL_MACHINE itself, read only.  A key's values are
// read when it is opened, each as RegQueryValueEx gives it (type and bytes), and the
// key is closed at once; reading them later answers from that copy.
#include <windows.h>

#include <vector>

#include "platform/registro.h"
#include "platform/registro_interno.h"

namespace registro {

namespace {

// Reads every value of the open key `h` into `clave`.  0, or the system's code.
int LeeValores(HKEY h, Clave& clave) {
  DWORD nValores = 0, maxNombre = 0, maxDatos = 0;
  LONG rc = RegQueryInfoKeyA(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &nValores, &maxNombre,
                             &maxDatos, nullptr, nullptr);
  if (rc != ERROR_SUCCESS) return static_cast<int>(rc);
  std::vector<char> nombre(maxNombre + 1);
  for (DWORD i = 0; i < nValores; ++i) {
    DWORD largoNombre = static_cast<DWORD>(nombre.size());
    rc = RegEnumValueA(h, i, nombre.data(), &largoNombre, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;  // a value removed meanwhile
    if (rc != ERROR_SUCCESS) return static_cast<int>(rc);
    const std::string n(nombre.data(), largoNombre);
    Valor v;
    DWORD tipo = 0, tam = 0;
    rc = RegQueryValueExA(h, n.c_str(), nullptr, &tipo, nullptr, &tam);
    if (rc == ERROR_FILE_NOT_FOUND) continue;
    if (rc != ERROR_SUCCESS) return static_cast<int>(rc);
    v.tipo = tipo;
    v.datos.resize(tam);
    rc = RegQueryValueExA(h, n.c_str(), nullptr, &tipo, tam > 0 ? v.datos.data() : nullptr, &tam);
    if (rc == ERROR_FILE_NOT_FOUND) continue;
    if (rc != ERROR_SUCCESS) return static_cast<int>(rc);
    v.tipo = tipo;
    v.datos.resize(tam);
    clave.valores[Mayus(n)] = std::move(v);
  }
  return 0;
}

}  // namespace

int AbreClave(const std::string& ruta, Clave& clave) {
  clave = Clave{};
  HKEY h = nullptr;
  const LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, ruta.c_str(), 0, KEY_READ, &h);
  if (rc != ERROR_SUCCESS) return static_cast<int>(rc);  // ERROR_FILE_NOT_FOUND is kNoEncontrado
  const int err = LeeValores(h, clave);
  RegCloseKey(h);
  if (err != 0) {
    clave = Clave{};
    return err;
  }
  clave.abierta = true;
  return 0;
}

}  // namespace registro
