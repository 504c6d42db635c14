// The records a call begins with, and the release record that tells a host why a
// call ended.  Every record starts with a length byte that counts the bytes after it;
// multi-byte numbers are big-endian.  The structs below are the exact wire layouts
// (bytes only, so no padding and no alignment): fill one, send its bytes.
//
// Records that arrive are handed around as the bytes read (a record of one of these
// sizes, as the first-record reader took it); the operations that judge them take a
// byte pointer and say how many bytes they need.  Nothing here touches a socket: the
// call engine sends and receives, these functions build, judge and journal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/alarma/clavelog.h"
#include "common/bytes/bytes.h"

// User data (Datos de Usuario): who calls whom, for which application.
//
//   0 len=0x13 | 1 ver=0xA4 | 2 called NIF: char, 4 BCD bytes, char |
//   8 calling NIF: same | 14 application: 6 chars
struct DatosUsuario {
  uint8_t longitud;
  uint8_t version;
  uint8_t nifLlamado[6];
  uint8_t nifLlamante[6];
  uint8_t aplicacion[6];
};
static_assert(sizeof(DatosUsuario) == 20 && alignof(DatosUsuario) == 1);

// Encapsulated user data, between gateway and host in both directions.
//
//   0 len=0x6F | 1 tipo=0x0B | 2 0 | 3 user data length=0x14 | 4 user data (20) |
//   24 zeros (15) | 39 id=0xFF | 40 port BE (2) | 42 IPv4 (4) | 46 0 |
//   47 name length (0..63) | 48 name, EBCDIC upper case (63) | 111 0
struct DatosEncapsulados {
  uint8_t longitud;
  uint8_t tipo;
  uint8_t reservado1;
  uint8_t longDatosUsuario;
  uint8_t datosUsuario[20];
  uint8_t reservado2[15];
  uint8_t identificacion;
  uint8_t puerto[2];
  uint8_t ip[4];
  uint8_t reservado3;
  uint8_t longNombre;
  uint8_t nombre[63];
  uint8_t terminador;
};
static_assert(sizeof(DatosEncapsulados) == 112 && alignof(DatosEncapsulados) == 1);

// Release record: why the gateway ends or refuses a call.
//
//   0 len=0x0B | 1 tipo=0x13 | 2 marca=0xFE | 3 diagnostic | 4 error BE (4) | 8 return BE (4)
struct PaqueteLiberacion {
  uint8_t longitud;
  uint8_t tipo;
  uint8_t marca;
  uint8_t diagnostico;
  uint8_t error[4];
  uint8_t retorno[4];
};
static_assert(sizeof(PaqueteLiberacion) == 12 && alignof(PaqueteLiberacion) == 1);

inline constexpr std::size_t kLargoDatosUsuario = sizeof(DatosUsuario);           // 20
inline constexpr std::size_t kLargoDatosUsuarioLargo = 35;                          // also read as kind 1
inline constexpr std::size_t kLargoEncapsulados = sizeof(DatosEncapsulados);       // 112
inline constexpr std::size_t kLargoLiberacion = sizeof(PaqueteLiberacion);         // 12
inline constexpr std::size_t kMaxNombreEncapsulado = sizeof(DatosEncapsulados::nombre);  // 63

inline constexpr uint8_t kVersionMorvale = 0xA4;
inline constexpr uint8_t kVersionMorvale3 = 0xA3;  // a peer the gateway does not serve
inline constexpr uint8_t kTipoEncapsulados = 0x0B;
inline constexpr uint8_t kIdEncapsulados = 0xFF;
inline constexpr uint8_t kTipoLiberacion = 0x13;
inline constexpr uint8_t kMarcaLiberacion = 0xFE;
inline constexpr uint32_t kErrorLiberacion = 1000;  // in every release record
inline constexpr uint32_t kRetornoLiberacion = 25;  // in every release record

// Diagnostic codes of the release record.
enum CodigoLiberacion : int {
  LIB_OK = 0,
  LIB_TIMEOUT = 1,
  LIB_CONEXION_EXTERIOR = 2,
  LIB_ENVIO_DATOS_USUARIO = 3,
  LIB_ENVIO_DATOS = 4,
  LIB_CONEXION_CERRADA = 5,
  LIB_CONEXION_CAIDA = 6,
  LIB_HOST_NO_PERMITIDO = 7,
  LIB_ENCAPSULADOS_INVALIDOS = 8,
  LIB_DATOS_USUARIO_INVALIDOS = 9,
  LIB_NO_INTERPRETABLES = 10,
  LIB_EXCESO_CONEXIONES = 11,
  LIB_LONGITUD_INCORRECTA = 12,
  LIB_GETHOSTBYNAME = 13,
};

// The records' numbers are big-endian: the system's one set of helpers for them.
using mvl::bytes::EscribeBE16;
using mvl::bytes::EscribeBE32;
using mvl::bytes::LeeBE16;
using mvl::bytes::LeeBE32;

// The release record of `codigo`, ready to send.
PaqueteLiberacion ConstruirLiberacion(int codigo);

// Text of a diagnostic code for the journal (never sent); "" for an unknown code.
const char* TextoLiberacion(int codigo);

// 1 when a user data record (at least 20 bytes at `datos`) is acceptable, else 0
// after one journal line.
int ValidarDatosUsuario(const uint8_t* datos);

// 1 when a host's encapsulated record (112 bytes) has its length, type and
// identification right, else 0 after one journal line.  The user data inside is
// validated apart, with ValidarDatosUsuario(registro + 4).
int ValidarEncapsulados(const uint8_t* registro);

// Fills `clave` from a user data record (at least 20 bytes).
void ConstruirClaveLog(const uint8_t* datos, ClaveLog* clave);

// Builds the record sent to a host for an outside caller: the caller's 20 bytes of
// user data, its address and, when g_bCheckDns is on, its reverse name.
void EncapsularDatosUsuario(const uint8_t* datos, const char* ip, DatosEncapsulados* encapsulado);

// The journal line of a release record with `codigo`, written before the record is
// sent: "Liberacion(diag:%d, err:%d, ret:%d).%s".
std::string LineaLiberacion(int codigo);
void RegistraLiberacion(int codigo, const ClaveLog* clave);
