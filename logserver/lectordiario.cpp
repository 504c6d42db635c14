/*
 * Reads journal lines by record number for the log server. The constructor counts the index's
 * records and sizes the journal, then finds where the unindexed tail begins. SigueCola walks that
 * tail a block at a time and appends each piece's start offset to cola_. Offset maps a record
 * number to a journal offset, from the index window or from cola_, and Linea reads the line at
 * that offset through a journal window placed by the scan's direction.
 */
#include "logserver/lectordiario.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "common/ficheros/ficheros.h"
#include "journal/formato.h"
#include "journal/indice.h"

namespace bitasrv {

namespace {

constexpr off_t kLargoRegistro = static_cast<off_t>(diario::kLargoRegistro);
// The index's window holds whole records; the journal's, many lines and always one
// whole piece (kMaxLinea), so that one read serves a piece wherever it starts.
constexpr std::size_t kRegistrosVentana = 1024;
constexpr std::size_t kVentanaDiario = 32 * 1024;
// One block of the search past the index.
constexpr std::size_t kBloqueCola = 64 * 1024;

static_assert(kVentanaDiario > diario::kMaxLinea);

// Zero for a closed descriptor or a failed lookup, so a missing index simply holds no records.
off_t Tamano(int fd) {
  mvl::ficheros::Identidad id;
  return fd >= 0 && mvl::ficheros::IdentidadDe(fd, id) ? static_cast<off_t>(id.tam) : 0;
}

}  // namespace

Descriptor::~Descriptor() { Cierra(); }

// Closes its own descriptor before taking the other's; the self-assignment check keeps a
// descriptor from being closed under itself.
Descriptor& Descriptor::operator=(Descriptor&& o) noexcept {
  if (this != &o) {
    Cierra();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

bool Descriptor::Cierra() {
  // fd_ is cleared before the close, so a later Cierra or the destructor never closes the same
  // number again.
  const int fd = std::exchange(fd_, -1);
  return mvl::ficheros::Cierra(fd) == 0;
}

LectorDiario::LectorDiario(Descriptor diario, Descriptor indice)
    : diario_(std::move(diario)), indice_(std::move(indice)) {
  // The index first: every record it holds then points into the journal as sized.
  registrosIndice_ = static_cast<long>(Tamano(indice_.get()) / kLargoRegistro);
  tamDiario_ = Tamano(diario_.get());
  // With no index, the whole journal is tail, searched from offset 0; an empty journal leaves
  // nothing to follow (-1).
  if (registrosIndice_ == 0) {
    sigueEn_ = tamDiario_ > 0 ? 0 : -1;
    return;
  }
  // The search past the index starts after the piece of its last record, when that
  // record is sound and its piece whole.
  off_t ultima = 0;
  std::string pieza;
  // An unreadable last record, or one pointing past the journal's end, leaves sigueEn_ at -1: only
  // the index's records are served.
  if (!Offset(registrosIndice_ - 1, ultima) || ultima >= tamDiario_) return;
  pieza.resize(diario::kMaxLinea);
  const long leidos = mvl::ficheros::LeeHasta(diario_.get(), pieza.data(), pieza.size(), ultima);
  if (leidos <= 0) return;
  const std::size_t n = diario::LargoPieza(std::string_view(pieza.data(), static_cast<std::size_t>(leidos)));
  // A piece is whole when it ends in a line feed or has the longest length a piece can have; a
  // cut-off last line is not followed.
  const bool entera = pieza[n - 1] == '\n' || n == diario::kMaxLinea;
  // The tail is followed only when journal bytes lie past that piece; piezas_ then starts cutting
  // pieces at that offset.
  if (entera && ultima + static_cast<off_t>(n) < tamDiario_) {
    sigueEn_ = ultima + static_cast<off_t>(n);
    piezas_ = diario::Reindexa(sigueEn_);
  }
}

bool LectorDiario::SigueCola(int bloques) {
  std::string bloque;
  std::string registros;
  for (; bloques > 0 && sigueEn_ >= 0; --bloques) {
    // The last block is shortened to what remains before the size taken at opening, so lines
    // written later are not read.
    const std::size_t quiere = static_cast<std::size_t>(std::min<off_t>(kBloqueCola, tamDiario_ - sigueEn_));
    bloque.resize(quiere);
    const long leidos = mvl::ficheros::LeeHasta(diario_.get(), bloque.data(), quiere, sigueEn_);
    if (leidos <= 0) {
      sigueEn_ = -1;
      break;
    }
    registros.clear();
    // Anade turns the block's bytes into fixed-length records, one per piece start found, carrying
    // any unfinished piece over to the next block.
    piezas_.Anade(std::string_view(bloque.data(), static_cast<std::size_t>(leidos)), registros);
    for (std::size_t r = 0; r < registros.size(); r += diario::kLargoRegistro) {
      // At the cap the search stops as if the end were reached, so Registros() stops growing at
      // kMaxCola past the index.
      if (cola_.size() == kMaxCola) {
        sigueEn_ = -1;
        return true;
      }
      cola_.push_back(*diario::LeeRegistro(std::string_view(registros).substr(r, diario::kLargoRegistro)));
    }
    sigueEn_ += leidos;
    if (sigueEn_ >= tamDiario_) sigueEn_ = -1;
  }
  return sigueEn_ < 0;
}

// On a read error the buffer is emptied, so no later position check can match stale bytes; a short
// read means the file's end lies inside the window.
bool LectorDiario::Ventana(std::string& buf, off_t& base, bool& hastaElFin, int fd, off_t desde, std::size_t tam) {
  buf.resize(tam);
  const long leidos = mvl::ficheros::LeeHasta(fd, buf.data(), tam, desde);
  if (leidos < 0) {
    buf.clear();
    return false;
  }
  buf.resize(static_cast<std::size_t>(leidos));
  base = desde;
  hastaElFin = static_cast<std::size_t>(leidos) < tam;
  return true;
}

bool LectorDiario::Offset(long i, off_t& offset) {
  if (i < 0) return false;
  // Records past the index come from the tail; with 100 index records, record 103 is cola_[3].
  if (i >= registrosIndice_) {
    const auto k = static_cast<std::size_t>(i - registrosIndice_);
    if (k >= cola_.size()) return false;
    offset = cola_[k];
    return true;
  }
  const off_t en = static_cast<off_t>(i) * kLargoRegistro;
  const bool dentro = en >= baseIndice_ && en + kLargoRegistro <= baseIndice_ + static_cast<off_t>(ventanaIndice_.size());
  if (!dentro) {
    // Windows are aligned to multiples of 1024 records: record 2500 loads the window of records
    // 2048 to 3071.
    const off_t base = (en / (kLargoRegistro * kRegistrosVentana)) * (kLargoRegistro * kRegistrosVentana);
    // A short window at the index's end may still not hold all of record i; that record cannot be
    // read.
    if (!Ventana(ventanaIndice_, baseIndice_, finIndice_, indice_.get(), base,
                 kRegistrosVentana * diario::kLargoRegistro) ||
        en + kLargoRegistro > baseIndice_ + static_cast<off_t>(ventanaIndice_.size())) {
      return false;
    }
  }
  const std::optional<off_t> leido =
      diario::LeeRegistro(std::string_view(ventanaIndice_).substr(static_cast<std::size_t>(en - baseIndice_),
                                                                  diario::kLargoRegistro));
  // A record that does not read as an offset makes the line unreadable rather than misplaced.
  if (!leido) return false;
  offset = *leido;
  return true;
}

bool LectorDiario::Linea(long i, std::string& linea) {
  off_t offset = 0;
  if (!Offset(i, offset)) return false;
  const off_t finVentana = baseDiario_ + static_cast<off_t>(ventanaDiario_.size());
  // The window serves the line only when the longest possible piece fits after the offset, or the
  // window already reaches the journal's end, so LargoPieza always sees the whole piece.
  const bool dentro = offset >= baseDiario_ && offset < finVentana &&
                      (finDiario_ || offset + static_cast<off_t>(diario::kMaxLinea) <= finVentana);
  if (!dentro) {
    // Forwards the window starts at the line; backwards it ends with the line's
    // longest piece, so the lines before it come with it.
    const off_t atras = offset + static_cast<off_t>(diario::kMaxLinea) - static_cast<off_t>(kVentanaDiario);
    // Reading at or after the previous offset counts as forwards; otherwise the window is placed
    // to end one longest piece past the offset, clamped at the journal's start.
    const off_t base = offset >= ultimoOffset_ ? offset : std::max<off_t>(0, atras);
    if (!Ventana(ventanaDiario_, baseDiario_, finDiario_, diario_.get(), base, kVentanaDiario)) return false;
  }
  ultimoOffset_ = offset;
  const off_t desde = offset - baseDiario_;
  // A window cut short by the journal's end may stop before this offset.
  if (desde >= static_cast<off_t>(ventanaDiario_.size())) return false;  // past the journal's end
  const std::string_view resto = std::string_view(ventanaDiario_).substr(static_cast<std::size_t>(desde));
  std::size_t n = diario::LargoPieza(resto);
  if (resto[n - 1] == '\n') --n;
  // strnlen stops the line at its first NUL byte, as a C reader would.
  linea.assign(resto.data(), strnlen(resto.data(), n));
  return true;
}

}  // namespace bitasrv
