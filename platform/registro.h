// The registry, HKEY_LOCAL_MACHINE, read only.  On Windows it is the system's own
// (registro_win.cpp).  The Linux build reads one text file in the registry-export
// format (MVL_REGISTRY, default /etc/morvale/registry.reg):
//
//   Windows Registry Editor Version 5.00
//   ; comment
//   [HKEY_LOCAL_MACHINE\SOFTWARE\MORVALE\mvlproxyserv]
//   "NivelLog"=dword:00000002
//   "Texto"="with \"quotes\" and \\ backslashes"
//   "Datos"=hex:01,02,\  (a last backslash goes on in the next line)
//     03
//
// Key and value names compare without regard to case, as on Windows.  A key exists
// when a section names it or one of its subkeys.  Lines that cannot be read are
// skipped, so a bad line hides that one value only.  UTF-8 and UTF-16LE files (as the
// Windows registry editor writes them) are read; CRLF and LF line ends both work.
//
// Error codes: 0, kNoEncontrado (2) for a missing key or value, or an errno value
// (the file exists but cannot be read); on Windows the system's codes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace registro {

inline constexpr int kNoEncontrado = 2;       // ERROR_FILE_NOT_FOUND
inline constexpr int kMasDatos = 234;         // ERROR_MORE_DATA: the buffer is too small
inline constexpr const char* kRutaPorDefecto = "/etc/morvale/registry.reg";

// Types with their Windows numbers.
enum Tipo : uint32_t {
  kTipoCadena = 1,     // REG_SZ
  kTipoExpandible = 2,  // REG_EXPAND_SZ
  kTipoBinario = 3,    // REG_BINARY
  kTipoDword = 4,      // REG_DWORD
  kTipoMultiCadena = 7,  // REG_MULTI_SZ
  kTipoQword = 11,     // REG_QWORD
};

struct Valor {
  uint32_t tipo = kTipoBinario;
  // The value's bytes as Windows keeps them: a DWORD little-endian in 4 bytes, a
  // string with its terminating NUL (in the file's text, UTF-8).
  std::vector<uint8_t> datos;
};

// An open key: its values, read when it was opened.
struct Clave {
  std::map<std::string, Valor> valores;  // by upper-cased name; "" is the default value
  bool abierta = false;
};

// The registry file: MVL_REGISTRY or the default (Linux).
std::string RutaRegistro();

// RegOpenKeyEx(HKEY_LOCAL_MACHINE, ruta): `ruta` like "SOFTWARE\MORVALE\mvlproxyserv".
int AbreClave(const std::string& ruta, Clave& clave);

// RegQueryValueEx: type and bytes of the value.  `tam` holds the room in `datos` and
// receives the size of the value; kMasDatos when it does not fit (nothing copied).
// `datos` may be null to ask the size only.
int LeeValor(const Clave& clave, const std::string& nombre, uint32_t* tipo, void* datos, uint32_t* tam);

// The value as a DWORD; EINVAL when it is of another type.
int LeeDword(const Clave& clave, const std::string& nombre, uint32_t& valor);

// The value as text (REG_SZ or REG_EXPAND_SZ); EINVAL when it is of another type.
int LeeCadena(const Clave& clave, const std::string& nombre, std::string& valor);

// RegCloseKey.
void CierraClave(Clave& clave);

// The whole file, parsed: key path (upper-cased, without the hive) to its values.
// Keys of other hives are left out.  Exposed for tests and tools.
using Contenido = std::map<std::string, std::map<std::string, Valor>>;
Contenido Interpreta(const std::string& texto);

}  // namespace registro
