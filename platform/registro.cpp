/*
 * Turns a registry-export file into a map from key path to named values, and answers value reads
 * from a Clave that holds one key's values. Raw bytes go through ATexto (UTF-8 with any byte-order
 * mark removed), then Lineas (logical lines), then Interpreta. Interpreta keeps a pointer to the
 * current section's map and fills it line by line through LeeLineaValor. LeeValor follows the
 * query-size-then-copy protocol, and LeeDword and LeeCadena are built on it. Names are upper-cased
 * with Mayus both when stored and when looked up, so lookups ignore case.
 */
#include "platform/registro.h"

#include "platform/registro_interno.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace registro {

namespace {

constexpr const char* kColmena = "HKEY_LOCAL_MACHINE";
constexpr const char* kColmenaCorta = "HKLM";

}  // namespace

// Only ASCII a-z change, so UTF-8 bytes above 0x7F pass through untouched.
std::string Mayus(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

namespace {

// Picks 1 to 4 bytes by range. For example, 0xE9 falls below 0x800 and gives 0xC0|3 = 0xC3, then
// 0x80|0x29 = 0xA9.
void AnadeUtf8(std::string& r, uint32_t cp) {
  if (cp < 0x80) {
    r += static_cast<char>(cp);
  } else if (cp < 0x800) {
    r += static_cast<char>(0xC0 | (cp >> 6));
    r += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    r += static_cast<char>(0xE0 | (cp >> 12));
    r += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    r += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    r += static_cast<char>(0xF0 | (cp >> 18));
    r += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    r += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    r += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The file as UTF-8 text without a byte-order mark.
std::string ATexto(const std::string& bytes) {
  // A UTF-8 mark is stripped. Any text without the FF FE mark is returned unchanged and taken as
  // UTF-8.
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) return bytes.substr(3);
  if (bytes.size() < 2 || bytes[0] != '\xFF' || bytes[1] != '\xFE') return bytes;
  std::string r;
  auto unidad = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8));
  };
  // Reads 16-bit units from offset 2; an odd trailing byte is dropped.
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
    uint32_t u = unidad(i);
    // A high surrogate followed by a low one makes one code point. For example, D83D DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < bytes.size()) {
      uint32_t b = unidad(i + 2);
      if (b >= 0xDC00 && b < 0xE000) {
        AnadeUtf8(r, 0x10000 + ((u - 0xD800) << 10) + (b - 0xDC00));
        i += 2;
        continue;
      }
    }
    // A lone surrogate, or a high one with no low one after it, is written as a 3-byte sequence.
    AnadeUtf8(r, u);
  }
  return r;
}

// Logical lines: CR removed, a trailing backslash joins the next line (long hex values).
std::vector<std::string> Lineas(const std::string& texto) {
  std::vector<std::string> lineas;
  std::istringstream in(texto);
  std::string linea, acumulada;
  bool sigue = false;
  while (std::getline(in, linea)) {
    if (!linea.empty() && linea.back() == '\r') linea.pop_back();
    if (sigue) {
      // Leading blanks of a continuation line are dropped, so an indented "03" joins as "03".
      size_t p = linea.find_first_not_of(" \t");
      linea = p == std::string::npos ? "" : linea.substr(p);
    }
    acumulada += linea;
    // Only a line containing "=hex" goes on, so a quoted string ending in a backslash stays one
    // line.
    sigue = !acumulada.empty() && acumulada.back() == '\\' && acumulada.find("=hex") != std::string::npos;
    if (sigue) {
      acumulada.pop_back();
      continue;
    }
    lineas.push_back(std::move(acumulada));
    acumulada.clear();
  }
  // A file that ends in the middle of a continuation still yields what was gathered.
  if (!acumulada.empty()) lineas.push_back(std::move(acumulada));
  return lineas;
}

// "[HKEY_LOCAL_MACHINE\A\B]" -> "A\B" (upper-cased); false for other hives and for
// deletions ("[-...]").
bool RutaSeccion(const std::string& linea, std::string& ruta) {
  // Takes the last ']', so any text after it is ignored.
  size_t fin = linea.rfind(']');
  if (linea.size() < 2 || linea[0] != '[' || fin == std::string::npos) return false;
  std::string dentro = linea.substr(1, fin - 1);
  // A deletion section returns false, which makes Interpreta drop the values that follow it.
  if (!dentro.empty() && dentro[0] == '-') return false;
  std::string m = Mayus(dentro);
  for (const char* colmena : {kColmena, kColmenaCorta}) {
    size_t n = strlen(colmena);
    if (m.compare(0, n, colmena) != 0) continue;
    // A section naming the hive alone is the root key, with an empty path.
    if (m.size() == n) {
      ruta.clear();
      return true;
    }
    // Rejects prefixes such as "HKLMX" and tries the next spelling.
    if (m[n] != '\\') continue;
    ruta = m.substr(n + 1);
    while (!ruta.empty() && ruta.back() == '\\') ruta.pop_back();
    return true;
  }
  return false;
}

// A quoted text starting at s[pos] == '"': unescapes \" and \\; pos ends after the
// closing quote.  false when it is not closed.
bool LeeEntreComillas(const std::string& s, size_t& pos, std::string& texto) {
  texto.clear();
  for (size_t i = pos + 1; i < s.size(); ++i) {
    // Whatever follows a backslash is taken literally. A backslash in the last position is kept as
    // is.
    if (s[i] == '\\' && i + 1 < s.size()) {
      texto += s[++i];
    } else if (s[i] == '"') {
      pos = i + 1;
      return true;
    } else {
      texto += s[i];
    }
  }
  return false;
}

bool EsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool LeeDwordTexto(const std::string& t, Valor& v) {
  // At most 8 hex digits, so the value fits in uint32_t.
  if (t.empty() || t.size() > 8) return false;
  for (char c : t)
    if (!EsHex(c)) return false;
  uint32_t n = static_cast<uint32_t>(strtoul(t.c_str(), nullptr, 16));
  v.tipo = kTipoDword;
  // Stored little-endian, so dword:00000002 becomes 02 00 00 00.
  v.datos = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
             static_cast<uint8_t>(n >> 24)};
  return true;
}

// "hex:01,02" or "hex(7):..." (the type in hexadecimal).
bool LeeHex(const std::string& t, Valor& v) {
  size_t dos = t.find(':');
  if (dos == std::string::npos) return false;
  std::string cabeza = t.substr(0, dos);
  v.tipo = kTipoBinario;
  if (cabeza != "hex") {
    if (cabeza.size() < 6 || cabeza.compare(0, 4, "hex(") != 0 || cabeza.back() != ')') return false;
    std::string n = cabeza.substr(4, cabeza.size() - 5);
    if (n.empty() || n.size() > 8) return false;
    for (char c : n)
      if (!EsHex(c)) return false;
    // For example, hex(7) sets type 7 and hex(b) sets 11; the bytes stay raw.
    v.tipo = static_cast<uint32_t>(strtoul(n.c_str(), nullptr, 16));
  }
  v.datos.clear();
  std::string resto = t.substr(dos + 1);
  std::istringstream in(resto);
  std::string byte;
  // An empty item such as "01,,02" rejects the whole line. A bare "hex:" gives empty data.
  while (std::getline(in, byte, ',')) {
    size_t a = byte.find_first_not_of(" \t"), b = byte.find_last_not_of(" \t");
    if (a == std::string::npos) return false;
    byte = byte.substr(a, b - a + 1);
    // Each item must be one or two hex digits.
    if (byte.size() > 2 || !EsHex(byte[0]) || (byte.size() == 2 && !EsHex(byte[1]))) return false;
    v.datos.push_back(static_cast<uint8_t>(strtoul(byte.c_str(), nullptr, 16)));
  }
  return true;
}

// One value line: "name"=data or @=data.  false for a line that is not one.
bool LeeLineaValor(const std::string& linea, std::string& nombre, Valor& v) {
  size_t pos = 0;
  // The caller passes only non-empty lines that start with a non-blank.
  if (linea[0] == '@') {
    nombre.clear();
    pos = 1;
  } else if (linea[0] != '"' || !LeeEntreComillas(linea, pos, nombre)) {
    return false;
  }
  while (pos < linea.size() && (linea[pos] == ' ' || linea[pos] == '\t')) ++pos;
  if (pos >= linea.size() || linea[pos] != '=') return false;
  ++pos;
  while (pos < linea.size() && (linea[pos] == ' ' || linea[pos] == '\t')) ++pos;
  std::string dato = linea.substr(pos);
  while (!dato.empty() && (dato.back() == ' ' || dato.back() == '\t')) dato.pop_back();
  if (!dato.empty() && dato[0] == '"') {
    size_t p = 0;
    std::string texto;
    // Any text after the closing quote rejects the line.
    if (!LeeEntreComillas(dato, p, texto) || p != dato.size()) return false;
    v.tipo = kTipoCadena;
    v.datos.assign(texto.begin(), texto.end());
    // The terminating NUL that Windows keeps with a REG_SZ.
    v.datos.push_back(0);
    return true;
  }
  // The prefixes are case-sensitive, so "DWORD:" is rejected.
  if (dato.compare(0, 6, "dword:") == 0) return LeeDwordTexto(dato.substr(6), v);
  if (dato.compare(0, 3, "hex") == 0) return LeeHex(dato, v);
  return false;
}

}  // namespace

Contenido Interpreta(const std::string& bytes) {
  Contenido contenido;
  // Null before the first section and after a rejected one, so those values are skipped.
  std::map<std::string, Valor>* seccion = nullptr;
  for (const std::string& linea : Lineas(ATexto(bytes))) {
    size_t p = linea.find_first_not_of(" \t");
    if (p == std::string::npos || linea[p] == ';') continue;
    std::string l = linea.substr(p);
    if (l[0] == '[') {
      std::string ruta;
      // contenido[ruta] creates the key even for an empty section. Repeated sections merge, and a
      // later value of the same name overwrites an earlier one.
      seccion = RutaSeccion(l, ruta) ? &contenido[ruta] : nullptr;
      continue;
    }
    std::string nombre;
    Valor v;
    if (seccion != nullptr && LeeLineaValor(l, nombre, v)) (*seccion)[Mayus(nombre)] = std::move(v);
  }
  return contenido;
}

int LeeValor(const Clave& clave, const std::string& nombre, uint32_t* tipo, void* datos, uint32_t* tam) {
  if (!clave.abierta) return EBADF;
  auto it = clave.valores.find(Mayus(nombre));
  if (it == clave.valores.end()) return kNoEncontrado;
  const Valor& v = it->second;
  if (tipo != nullptr) *tipo = v.tipo;
  uint32_t necesario = static_cast<uint32_t>(v.datos.size());
  // Without tam, only a call with no data buffer succeeds.
  if (tam == nullptr) return datos == nullptr ? 0 : EINVAL;
  uint32_t sitio = *tam;
  *tam = necesario;
  if (datos == nullptr) return 0;
  // Nothing is copied when the room is short.
  if (sitio < necesario) return kMasDatos;
  if (necesario > 0) memcpy(datos, v.datos.data(), necesario);
  return 0;
}

int LeeDword(const Clave& clave, const std::string& nombre, uint32_t& valor) {
  // Room for exactly 4 bytes, so a longer value gives kMasDatos, which is turned into EINVAL.
  uint32_t tipo = 0, tam = 4;
  uint8_t b[4] = {};
  int err = LeeValor(clave, nombre, &tipo, b, &tam);
  if (err == kMasDatos || (err == 0 && (tipo != kTipoDword || tam != 4))) return EINVAL;
  // A REG_DWORD is little-endian whatever the machine.
  if (err == 0) valor = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
  return err;
}

int LeeCadena(const Clave& clave, const std::string& nombre, std::string& valor) {
  uint32_t tipo = 0, tam = 0;
  int err = LeeValor(clave, nombre, &tipo, nullptr, &tam);
  if (err != 0) return err;
  if (tipo != kTipoCadena && tipo != kTipoExpandible) return EINVAL;
  // The extra zero byte terminates the text even when the stored bytes lack a NUL. Assigning
  // buf.data() stops at the first NUL.
  std::vector<char> buf(tam + 1, '\0');
  err = LeeValor(clave, nombre, &tipo, buf.data(), &tam);
  if (err == 0) valor = buf.data();
  return err;
}

// Resetting clears abierta, so later reads get EBADF.
void CierraClave(Clave& clave) { clave = Clave{}; }

}  // namespace registro
