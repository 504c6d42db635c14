// The records of message 130 ("LeerLogPasarelas"): the request a console sends to the
// log server, the 163-byte header that starts every answer, and the entries of a
// journal answer.  Shared by the server and by the consoles that query it.
//
// Request (payload of message 130; only its first 104 bytes count):
//
//   0 -  | 1 Peticion | 2 -- | 4 Tipo | 5 kind | 6 Sesion (24) | 30 Fecha (8) |
//   38 Hora (6) | 44 PrimerRegistro (9) | 53 UltimoRegistro (9) | 62 Sentido |
//   63 MaxBytes (2, BE) | 65 MaxLineas (2, BE) | 67 returned unchanged (37)
//
// Answer header (start of the first answer message):
//
//   0 the request's 104 bytes | 104 result | 105 0 | 106 first record of the whole
//   selection (9) | 115 lowest record (9) | 124 highest record covered (9) |
//   133 lines in this answer (9) | 142 zeros (21)
//
// Number fields are decimal digits with leading zeros, no terminator.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "logserver/ajustes.h"

namespace bitasrv {

// The log server's queue: type 120 (the letter 'x'), instance 0 (a server), on the
// port key base (BaseClaves, ajustes.h) + type.
inline constexpr int kTipoCola = 120;

inline constexpr int kMsgLeerLogPasarelas = 130;
inline constexpr int kMsgStop = 3;

// One message carries at most this many payload bytes (the IPC library's limit).
inline constexpr std::size_t kMaxMensaje = 4096;
inline constexpr std::size_t kLargoPeticion = 104;
inline constexpr std::size_t kLargoCabecera = 163;
// Data bytes that fit beside the header in the first message.
inline constexpr std::size_t kMaxDatosPrimero = kMaxMensaje - kLargoCabecera;  // 3933

// Request kinds.
inline constexpr int kConsultaEstado = 1;
inline constexpr int kConsultaLog = 2;
inline constexpr int kConsultaCfg = 3;

// Results (chResultado).
inline constexpr uint8_t kResultadoHecho = 0;
inline constexpr uint8_t kResultadoVarios = 2;      // more than one message; an empty one ends it
inline constexpr uint8_t kResultadoNoServida = 0x10;
inline constexpr uint8_t kResultadoFallo = 0x11;    // failure, or nothing found

inline constexpr int kSentidoAtras = 2;

// Field offsets and widths of the request.
namespace campo {
inline constexpr std::size_t kPeticion = 1;
inline constexpr std::size_t kTipo = 4;
inline constexpr std::size_t kClase = 5;
inline constexpr std::size_t kSesion = 6, kAnchoSesion = 24;
inline constexpr std::size_t kFecha = 30, kAnchoFecha = 8;
inline constexpr std::size_t kHora = 38, kAnchoHora = 6;
inline constexpr std::size_t kPrimerRegistro = 44;
inline constexpr std::size_t kUltimoRegistro = 53;
inline constexpr std::size_t kSentido = 62;
inline constexpr std::size_t kMaxBytes = 63;
inline constexpr std::size_t kMaxLineas = 65;
inline constexpr std::size_t kAnchoNumero = 9;
// The three parts of Sesion: first entity, second entity, application.
inline constexpr std::size_t kAnchoEntidad = 9, kAnchoAplicacion = 6;
}  // namespace campo

// Field offsets of the answer header.
namespace cabecera {
inline constexpr std::size_t kResultado = 104;
inline constexpr std::size_t kPrimeraSeleccion = 106;
inline constexpr std::size_t kDesde = 115;
inline constexpr std::size_t kHasta = 124;
inline constexpr std::size_t kLineas = 133;
}  // namespace cabecera

using PeticionCruda = std::array<unsigned char, kLargoPeticion>;
using Cabecera = std::array<unsigned char, kLargoCabecera>;

// The request's parsed view.  Fecha and Hora are cut at their field width and at
// the first NUL, as a C text of that field would read.  Sesion keeps all of its 24
// bytes, NULs included: it is compared part by part, whole, with the journal's
// fields, and a part of NULs must match no line (cut at its first NUL it would read
// as an empty part and let every line through).
struct Peticion {
  int peticion = 0;
  int tipo = 0;
  int clase = 0;
  std::string sesion;
  std::string fecha;
  std::string hora;
  long primerRegistro = 0;
  long ultimoRegistro = 0;
  int sentido = 0;
  unsigned maxBytes = 0;
  unsigned maxLineas = 0;
};

// The first 104 bytes of a payload of `n` bytes; bytes the payload does not have
// are 0, so a short request is never read past its end.
PeticionCruda CopiaPeticion(const void* datos, std::size_t n);

Peticion InterpretaPeticion(const PeticionCruda& cruda);

// A console's request: each text written into its field, cut at the width and
// NUL-padded; numbers as 9 digits, the two limits big-endian.  Bytes of no field
// stay 0.
PeticionCruda CodificaPeticion(const Peticion& p);

// The decimal value of the digits that start a 9-byte number field after any blanks
// (a console may pad the number on the left with blanks instead of zeros), 0 when
// there are none.
long LeeNumero(const unsigned char* campo);

// Writes n as 9 digits with leading zeros.  A number of more digits saturates at
// 999999999 rather than showing its leading digits as another number.
void PonNumero(unsigned char* campo, unsigned long n);

// An answer header with the request copied into its first bytes and all else 0.
Cabecera NuevaCabecera(const PeticionCruda& cruda);

// A header as a console reads it.
struct VistaCabecera {
  Peticion peticion;
  int resultado = 0;
  long primeraSeleccion = 0;
  long desde = 0;
  long hasta = 0;
  long lineas = 0;
};
VistaCabecera LeeCabecera(const Cabecera& c);

// --- journal answer entries ----------------------------------------------------------
//
// One entry per selected journal line: 9 digits with the length of the rest, the
// line's date, time, two entities and application without separators (38 bytes),
// then " N. " (N its record number) and the event text.
inline constexpr std::size_t kAnchoCamposEntrada = 38;

struct EntradaLog {
  long registro = 0;
  std::string campos;  // the 38 bytes
  std::string texto;   // the event text alone
};

// Splits a journal answer's data into its entries; false when the data is not a
// whole sequence of entries (the entries read so far stay in `entradas`).
bool LeeEntradas(const std::string& datos, std::vector<EntradaLog>& entradas);

}  // namespace bitasrv
