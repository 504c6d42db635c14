/*
 * Turns operator-typed texts into the gateway's binary records, and spots release records in a
 * received stream. ConstruyeDatosUsuario packs two NIFs and an application into a user data
 * record. ConstruyePeticion then copies that record into an encapsulated request, along with the
 * destination and the port. DescribeEncapsulados turns such a request back into one readable line.
 * VigiaLiberacion keeps the tail of each piece it is fed, so that a release record split across
 * pieces is still found.
 */
#include "tools/registros/registros.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "common/alarma/clavelog.h"
#include "common/sockets/red.h"
#include "gateway/ebcdic.h"

namespace registros {

namespace {

constexpr std::size_t kLargoNifTexto = 9;  // first character, seven digits, last character
constexpr std::size_t kDigitosNif = 7;
constexpr std::size_t kLargoAplicacion = 6;

// The range the gateway accepts for a NIF's first character and the application.
bool Representable(char c) { return c >= '0' && c <= 'Z'; }

std::string Mayus(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A NIF's six bytes: its first character, the seven digits packed two to a byte after
// a leading zero half, and its last character.
std::string EmpaquetaNif(const std::string& texto, const char* quien, uint8_t* nif) {
  const std::string t = Mayus(texto);
  if (t.size() != kLargoNifTexto)
    return std::string(quien) + " NIF must have 9 characters (e.g. A1234567B): " + texto;
  if (!Representable(t[0])) return std::string(quien) + " NIF must start with a letter or digit: " + texto;
  for (std::size_t i = 1; i <= kDigitosNif; ++i)
    if (!std::isdigit(static_cast<unsigned char>(t[i])))
      return std::string(quien) + " NIF must have seven digits after its first character: " + texto;
  nif[0] = static_cast<uint8_t>(t[0]);
  const std::string digitos = "0" + t.substr(1, kDigitosNif);
  for (std::size_t b = 0; b < 4; ++b)
    nif[1 + b] = static_cast<uint8_t>(((digitos[2 * b] - '0') << 4) | (digitos[2 * b + 1] - '0'));
  nif[5] = static_cast<uint8_t>(t[8]);
  return "";
}

}  // namespace

std::string ConstruyeDatosUsuario(const std::string& llamante, const std::string& llamado,
                                  const std::string& aplicacion, DatosUsuario* datos) {
  // Zeroing first leaves unused bytes as zero, even when an error return leaves the record half
  // filled.
  std::memset(datos, 0, sizeof *datos);
  datos->longitud = kLargoDatosUsuario - 1;
  datos->version = kVersionMorvale;
  // The called NIF is checked before the calling one, and only the first error is returned.
  std::string error = EmpaquetaNif(llamado, "called", datos->nifLlamado);
  if (error.empty()) error = EmpaquetaNif(llamante, "calling", datos->nifLlamante);
  if (!error.empty()) return error;
  const std::string apl = Mayus(aplicacion);
  if (apl.size() != kLargoAplicacion || !std::all_of(apl.begin(), apl.end(), Representable))
    return "application must be 6 letters or digits: " + aplicacion;
  std::memcpy(datos->aplicacion, apl.data(), kLargoAplicacion);
  return "";
}

std::string ConstruyePeticion(const DatosUsuario& datos, const std::string& destino, uint16_t puerto,
                              DatosEncapsulados* peticion) {
  std::memset(peticion, 0, sizeof *peticion);
  peticion->longitud = kLargoEncapsulados - 1;
  peticion->tipo = kTipoEncapsulados;
  peticion->longDatosUsuario = kLargoDatosUsuario;
  std::memcpy(peticion->datosUsuario, &datos, sizeof datos);
  peticion->identificacion = kIdEncapsulados;
  EscribeBE16(peticion->puerto, puerto);
  in_addr addr{};
  // A text that parses as dotted IPv4 is sent as an address. Any other text is taken as a name.
  if (inet_pton(AF_INET, destino.c_str(), &addr) == 1) {
    // s_addr is already in network order, so the octets land in the order they were typed.
    std::memcpy(peticion->ip, &addr.s_addr, sizeof peticion->ip);
    // A first octet of 0 tells the gateway to resolve the name instead.
    if (peticion->ip[0] == 0) return "a destination address cannot start with 0: " + destino;
    return "";
  }
  // Names leave ip all zero, because of the memset above; that zero first octet is how the gateway
  // tells the two forms apart.
  if (destino.empty() || destino.size() > kMaxNombreEncapsulado)
    return "a destination name has 1 to 63 characters: " + destino;
  const std::string nombre = Mayus(destino);
  std::memcpy(peticion->nombre, nombre.data(), nombre.size());
  peticion->longNombre = static_cast<uint8_t>(nombre.size());
  // The conversion is done in place, after the name has been upper-cased.
  AsciiAEbcdic(peticion->nombre, nombre.size());
  return "";
}

std::string DescribeEncapsulados(const DatosEncapsulados& registro) {
  ClaveLog clave{};
  ConstruirClaveLog(registro.datosUsuario, &clave);
  // Clamping a received length to the field's size keeps the copy inside the buffers. The extra
  // zero byte in nombre ends the string.
  const std::size_t largo = std::min<std::size_t>(registro.longNombre, kMaxNombreEncapsulado);
  unsigned char nombre[kMaxNombreEncapsulado + 1]{};
  std::memcpy(nombre, registro.nombre, largo);
  EbcdicAAscii(nombre, largo);
  char linea[400];
  snprintf(linea, sizeof linea, "calling %.9s called %.9s application %.6s address %u.%u.%u.%u port %u name %s",
           clave.origen, clave.destino, clave.aplicacion, registro.ip[0], registro.ip[1], registro.ip[2],
           registro.ip[3], static_cast<unsigned>(LeeBE16(registro.puerto)),
           largo == 0 ? "-" : reinterpret_cast<const char*>(nombre));
  return linea;
}

std::string TextoAviso(int codigo) {
  const char* texto = TextoLiberacion(codigo);
  return "release " + std::to_string(codigo) + ": " + (texto[0] != '\0' ? texto : "(unknown code)");
}

std::vector<int> VigiaLiberacion::Alimenta(const uint8_t* datos, std::size_t n) {
  // The window is the earlier tail plus the new bytes.
  std::vector<uint8_t> ventana = cola_;
  ventana.insert(ventana.end(), datos, datos + n);
  std::vector<int> codigos;
  // The model record is built with code 0; its byte 3 is skipped in the comparison, so any code
  // matches.
  const PaqueteLiberacion modelo = ConstruirLiberacion(0);
  const auto* m = reinterpret_cast<const uint8_t*>(&modelo);
  for (std::size_t i = 0; i + kLargoLiberacion <= ventana.size(); ++i) {
    const uint8_t* p = ventana.data() + i;
    // Everything but the diagnostic byte (offset 3) is fixed.
    if (std::memcmp(p, m, 3) == 0 && std::memcmp(p + 4, m + 4, kLargoLiberacion - 4) == 0) codigos.push_back(p[3]);
  }
  // Keeping at most 11 bytes means no complete record fits in the tail, so no record is reported
  // twice. Example: a record arriving as 5 bytes then 7 is matched at i=0 on the second call.
  const std::size_t guarda = std::min(ventana.size(), kLargoLiberacion - 1);
  cola_.assign(ventana.end() - static_cast<std::ptrdiff_t>(guarda), ventana.end());
  return codigos;
}

}  // namespace registros
