#include "gateway/datosusuario.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "common/alarma/alarma.h"
#include "common/sockets/red.h"
#include "common/strutils/strutils.h"
#include "events/registraevento.h"
#include "gateway/ebcdic.h"
#include "gateway/estado.h"

namespace {

// Offsets of the user data record.
constexpr std::size_t kOffNifLlamado = offsetof(DatosUsuario, nifLlamado);
constexpr std::size_t kOffNifLlamante = offsetof(DatosUsuario, nifLlamante);
constexpr std::size_t kOffAplicacion = offsetof(DatosUsuario, aplicacion);
constexpr std::size_t kLargoAplicacion = sizeof(DatosUsuario::aplicacion);

// Offsets of the encapsulated record that the validators look at.
constexpr std::size_t kOffTipoEnc = offsetof(DatosEncapsulados, tipo);
constexpr std::size_t kOffIdEnc = offsetof(DatosEncapsulados, identificacion);
constexpr uint8_t kLongitudEncapsulados = kLargoEncapsulados - 1;  // 111

// A record holds its length byte plus this many bytes; the user data record may be
// one byte longer than its 20, the extra byte carried along.
constexpr uint8_t kLongitudDatosUsuario = kLargoDatosUsuario - 1;  // 19
constexpr uint8_t kLongitudDatosUsuarioExtra = kLargoDatosUsuario;  // 20

// The reverse name as the resolver may give it; only the first 63 bytes travel.
constexpr std::size_t kLargoNombreDns = 1025;

const char* const kTextosLiberacion[] = {
    "OK",
    "Time Out.",
    "Error en la conexion al exterior.",
    "Error al enviar los datos de usuario al exterior.",
    "Error al enviar datos.",
    "La conexion se ha cerrado.",
    "La conexion se ha caido.",
    "La IP del HOST no esta permitida.",
    "Error al Validar los Datos de Usuario Encapsulados.",
    "Error al Validar los Datos de Usuario.",
    "Datos de Usuario No interpretables.",
    "Se han excedido el numero de conexiones soportadas.",
    "Longitud de Datos de Usuario incorrectos.",
    "Error en GetHostByName.",
};

// Range checks of the protocol treat bytes as signed, so 0x80 and above fall below '0'.
bool Representable(uint8_t b) {
  auto c = static_cast<int8_t>(b);
  return c >= 0x30 && c <= 0x5A;
}

// Packed digit `pos` (0..7) of a NIF's four digit bytes, high half first.
unsigned Digito(const uint8_t* bcd, int pos) {
  uint8_t b = bcd[pos / 2];
  return pos % 2 == 0 ? b >> 4 : b & 0x0F;
}

// A NIF's text: first character, one character for the first digit byte, up to six
// digits, last character.  The text ends at the first half-byte above 9 of the last
// three digit bytes.
void TextoNif(const uint8_t* nif, char (&texto)[10]) {
  std::memset(texto, 0, sizeof texto);
  texto[0] = static_cast<char>(nif[0]);
  // The first digit byte is shown as the first character of its hexadecimal value:
  // a well-formed byte (high half 0) gives its low half as a digit.
  static constexpr char kHex[] = "0123456789ABCDEF";
  uint8_t b0 = nif[1];
  texto[1] = kHex[(b0 >> 4) != 0 ? (b0 >> 4) : (b0 & 0x0F)];
  // On a half-byte above 9 the digits before it stay and the rest of the text is
  // already 0.
  if (BcdADigitos(nif + 2, 6, 6, texto + 2) != 6) return;
  texto[8] = static_cast<char>(nif[5]);
  texto[9] = '\0';
}

}  // namespace

PaqueteLiberacion ConstruirLiberacion(int codigo) {
  PaqueteLiberacion p{};
  p.longitud = kLargoLiberacion - 1;
  p.tipo = kTipoLiberacion;
  p.marca = kMarcaLiberacion;
  p.diagnostico = static_cast<uint8_t>(codigo);
  EscribeBE32(p.error, kErrorLiberacion);
  EscribeBE32(p.retorno, kRetornoLiberacion);
  return p;
}

const char* TextoLiberacion(int codigo) {
  constexpr int n = static_cast<int>(sizeof kTextosLiberacion / sizeof kTextosLiberacion[0]);
  return codigo >= 0 && codigo < n ? kTextosLiberacion[codigo] : "";
}

void ConstruirClaveLog(const uint8_t* datos, ClaveLog* clave) {
  TextoNif(datos + kOffNifLlamante, clave->origen);
  TextoNif(datos + kOffNifLlamado, clave->destino);
  std::memcpy(clave->aplicacion, datos + kOffAplicacion, kLargoAplicacion);
  clave->aplicacion[kLargoAplicacion] = '\0';
}

int ValidarDatosUsuario(const uint8_t* datos) {
  if (datos[0] != kLongitudDatosUsuario && datos[0] != kLongitudDatosUsuarioExtra) {
    RegistraEvento(nullptr, "Datos de Usuario con error. Longitud. Ascii-Ebcdic");
    return 0;
  }
  ClaveLog clave{};
  ConstruirClaveLog(datos, &clave);
  if (datos[1] != kVersionMorvale) {
    RegistraEvento(&clave, "Datos de Usuario con error. Version de Morvale no soportada");
    return 0;
  }
  const uint8_t* llamado = datos + kOffNifLlamado + 1;
  const uint8_t* llamante = datos + kOffNifLlamante + 1;
  for (int pos = 0; pos < 8; ++pos) {
    if (Digito(llamado, pos) > 9) {
      RegistraEvento(&clave, "Datos de Usuario con error. NIF llamado invalido(no numerico)");
      return 0;
    }
    if (Digito(llamante, pos) > 9) {
      RegistraEvento(&clave, "Datos de Usuario con error. NIF llamante invalido(no numerico)");
      return 0;
    }
  }
  if (!Representable(datos[kOffNifLlamado])) {
    RegistraEvento(&clave, "Datos de Usuario con error. NIF llamado invalido(no representable)");
    return 0;
  }
  if (!Representable(datos[kOffNifLlamante])) {
    RegistraEvento(&clave, "Datos de Usuario con error. NIF llamante invalido(no representable)");
    return 0;
  }
  for (std::size_t i = 0; i < kLargoAplicacion; ++i) {
    if (!Representable(datos[kOffAplicacion + i])) {
      RegistraEvento(&clave, "Datos de Usuario con error. Aplicacion contiene caracterres no representables");
      return 0;
    }
  }
  return 1;
}

int ValidarEncapsulados(const uint8_t* registro) {
  if (registro[0] != kLongitudEncapsulados) {
    RegistraEventoF(nullptr, "Validacion datos encapsulados. Longitud(%d en vez de %d)",
                    static_cast<int>(static_cast<int8_t>(registro[0])), static_cast<int>(kLongitudEncapsulados));
    return 0;
  }
  if (registro[kOffTipoEnc] != kTipoEncapsulados) {
    RegistraEvento(nullptr, "Validacion datos encapsulados. Tipo");
    return 0;
  }
  if (registro[kOffIdEnc] != kIdEncapsulados) {
    RegistraEvento(nullptr, "Validacion datos encapsulados. Identificacion");
    return 0;
  }
  return 1;
}

void EncapsularDatosUsuario(const uint8_t* datos, const char* ip, DatosEncapsulados* enc) {
  std::memset(enc, 0, sizeof *enc);
  enc->longitud = kLongitudEncapsulados;
  enc->tipo = kTipoEncapsulados;
  enc->longDatosUsuario = kLargoDatosUsuario;
  std::memcpy(enc->datosUsuario, datos, kLargoDatosUsuario);
  enc->identificacion = kIdEncapsulados;

  // An address text that does not parse (none was available) leaves 0.0.0.0.
  in_addr addr{};
  if (inet_pton(AF_INET, ip, &addr) == 1) std::memcpy(enc->ip, &addr.s_addr, sizeof enc->ip);
  if (!g_bCheckDns) return;

  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = addr;
  // Without NI_NAMEREQD: an address with no name comes back as its own dotted text,
  // and that is what the host is given as the name.
  char nombre[kLargoNombreDns];
  int rc = getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, nombre, sizeof nombre, nullptr, 0, 0);
  if (rc != 0) {
    Alarma(2, "Error getnameinfo[%d]\n", rc);
    return;
  }
  std::size_t n = strnlen(nombre, kMaxNombreEncapsulado);
  nombre[n] = '\0';
  Mayusculas(nombre);
  std::memcpy(enc->nombre, nombre, n);
  enc->reservado3 = 0;
  enc->longNombre = static_cast<uint8_t>(n);
  Alarma(2, "getnameinfo[%s] => DNS[%s]\n", ip, nombre);
  AsciiAEbcdic(enc->nombre, n);
}

std::string LineaLiberacion(int codigo) {
  char texto[160];
  snprintf(texto, sizeof texto, "Liberacion(diag:%d, err:%d, ret:%d).%s", codigo, static_cast<int>(kErrorLiberacion),
           static_cast<int>(kRetornoLiberacion), TextoLiberacion(codigo));
  return texto;
}

void RegistraLiberacion(int codigo, const ClaveLog* clave) { RegistraEvento(clave, LineaLiberacion(codigo).c_str()); }
