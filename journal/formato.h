// The journal's files and their layout, for the journal library that writes them and
// for everything that reads them (the log server, the tests, the soak): the file
// names, the line, the index record, and where the index says a record starts.  Pure
// functions over bytes; the files are opened elsewhere.
//
// A line (43 bytes of head, then the event text):
//
//   0        9      16        26        36     43
//   YYYYMMDD HHMMSS ccccccccc ddddddddd aaaaaa text\n
//
// local date and time, then the calling NIF text, the called NIF text and the
// application of the call's key, each padded with blanks to its width (all blanks for
// an event of no call).
//
// The index "logindex.txt" holds one record per piece of the journal, in order: the
// offset at which the piece starts in "log.txt", as 18 decimal digits with no
// separator, so record i is at byte 18 * i.  The pieces are what one read of the log
// server takes, at most kMaxLinea characters: a piece ends after its line feed, or
// after kMaxLinea bytes when the line is longer.  A line the journal library wrote is
// one piece; a longer line from another writer is several, each with its record.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace diario {

// The pair, in the working directory of the program that journals ...
inline constexpr char kDiario[] = "log.txt";
inline constexpr char kIndice[] = "logindex.txt";
// ... and the pair as it was before the last rotation.
inline constexpr char kDiarioAnterior[] = "log.txt.1";
inline constexpr char kIndiceAnterior[] = "logindex.txt.1";

// --- the line -----------------------------------------------------------------------

inline constexpr std::size_t kFecha = 0, kAnchoFecha = 8;
inline constexpr std::size_t kHora = 9, kAnchoHora = 6;
inline constexpr std::size_t kOrigen = 16, kDestino = 26, kAnchoEntidad = 9;
inline constexpr std::size_t kAplicacion = 36, kAnchoAplicacion = 6;
// The head's length: where the event text starts.  A shorter line holds no event.
inline constexpr std::size_t kCabecera = 43;
// Date, time and the blank after each: the writer stamps them last.
inline constexpr std::size_t kAnchoSello = kOrigen;
// The longest line, line feed included: one read of the log server.
inline constexpr std::size_t kMaxLinea = 1999;
// The longest event text; a longer one is cut to it.
inline constexpr std::size_t kMaxTexto = kMaxLinea - 1 - kCabecera;

// A line's fields.  Parte gives them as they stand in the line (head fields with
// their padding); Compone takes them at any length up to their widths.
struct Campos {
  std::string_view fecha;
  std::string_view hora;
  std::string_view origen;
  std::string_view destino;
  std::string_view aplicacion;
  std::string_view texto;
};

namespace detalle {
// A head field cut to its width and padded with blanks, then the blank that ends it.
inline void AnadeCampo(std::string& linea, std::string_view campo, std::size_t ancho) {
  campo = campo.substr(0, ancho);
  linea.append(campo).append(ancho - campo.size(), ' ') += ' ';
}
}  // namespace detalle

// Lays out one line, line feed included.  Bytes are taken as they are: replacing
// control bytes, which would split the line, is the writer's matter.
inline std::string Compone(const Campos& c) {
  const std::string_view texto = c.texto.substr(0, kMaxTexto);
  std::string linea;
  linea.reserve(kCabecera + texto.size() + 1);
  detalle::AnadeCampo(linea, c.fecha, kAnchoFecha);
  detalle::AnadeCampo(linea, c.hora, kAnchoHora);
  detalle::AnadeCampo(linea, c.origen, kAnchoEntidad);
  detalle::AnadeCampo(linea, c.destino, kAnchoEntidad);
  detalle::AnadeCampo(linea, c.aplicacion, kAnchoAplicacion);
  linea.append(texto) += '\n';
  return linea;
}

// A line, with or without its line feed, as its fields (views into the line); none
// when it is shorter than the head.
inline std::optional<Campos> Parte(std::string_view l) {
  if (!l.empty() && l.back() == '\n') l.remove_suffix(1);
  if (l.size() < kCabecera) return std::nullopt;
  return Campos{l.substr(kFecha, kAnchoFecha),           l.substr(kHora, kAnchoHora),
                l.substr(kOrigen, kAnchoEntidad),        l.substr(kDestino, kAnchoEntidad),
                l.substr(kAplicacion, kAnchoAplicacion), l.substr(kCabecera)};
}

// A head field without the blanks that pad it.
inline std::string_view SinRelleno(std::string_view campo) {
  const std::size_t fin = campo.find_last_not_of(' ');
  return fin == std::string_view::npos ? std::string_view() : campo.substr(0, fin + 1);
}

// --- the index ----------------------------------------------------------------------

inline constexpr std::size_t kLargoRegistro = 18;

// Appends the record of a record starting at `inicio` (0 <= inicio < 10^18).
inline void AnadeRegistro(std::string& registros, off_t inicio) {
  char registro[kLargoRegistro + 1];
  std::snprintf(registro, sizeof registro, "%018lld", static_cast<long long>(inicio));
  registros.append(registro, kLargoRegistro);
}

// The offset an index record holds; none unless it is 18 decimal digits.
inline std::optional<off_t> LeeRegistro(std::string_view registro) {
  if (registro.size() != kLargoRegistro) return std::nullopt;
  off_t v = 0;
  for (char c : registro) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// --- where records start ---------------------------------------------------------------

// How many of the bytes in `resto` belong to the piece that already has `hecho`
// bytes (0 for one that starts at resto's first byte): up to and including the first
// line feed, and no more than make the piece kMaxLinea bytes long.
inline std::size_t LargoPieza(std::string_view resto, std::size_t hecho = 0) {
  const std::size_t cabe = std::min(resto.size(), kMaxLinea - hecho);
  const void* salto = std::memchr(resto.data(), '\n', cabe);
  return salto != nullptr ? static_cast<std::size_t>(static_cast<const char*>(salto) - resto.data()) + 1 : cabe;
}

// The index of a journal read from its first byte (or from the start of a piece at
// `desde`), in blocks of any size.
class Reindexa {
 public:
  explicit Reindexa(off_t desde = 0) : posicion_(desde) {}
  // Appends the record of every piece that starts in `bloque`, the journal's next bytes.
  void Anade(std::string_view bloque, std::string& registros) {
    while (!bloque.empty()) {
      if (enPieza_ == 0) AnadeRegistro(registros, posicion_);
      const std::size_t n = LargoPieza(bloque, enPieza_);
      const bool acaba = bloque[n - 1] == '\n' || enPieza_ + n == kMaxLinea;
      enPieza_ = acaba ? 0 : enPieza_ + n;
      posicion_ += static_cast<off_t>(n);
      bloque.remove_prefix(n);
    }
  }

 private:
  off_t posicion_ = 0;      // of the next block's first byte in the journal
  std::size_t enPieza_ = 0;  // bytes of the piece in progress; 0 between pieces
};

}  // namespace diario
