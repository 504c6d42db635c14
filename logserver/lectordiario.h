// The journal as the log server reads it: record i is the piece of "log.txt" that
// starts at the offset the index holds at i (journal/formato.h), and past the
// index's last record come the pieces that follow it in the journal.  Those are the
// lines written after the last record that made it to the index (a process killed
// between the two writes leaves them so); the journal library completes the index
// the next time it opens the journal for writing, and until then they are served
// all the same, with the record numbers the completed index will give them.
//
// What the records are is taken when the reader is opened: lines written later
// belong to the next request.  Reads go through a window on each file, so a scan in
// either direction costs a read per window and not a read per line.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "journal/formato.h"

namespace bitasrv {

// Owns one file descriptor.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor();
  Descriptor(Descriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& o) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  bool valido() const { return fd_ >= 0; }
  // Closes it now; false when the close reported a failure (a write that never made it).
  bool Cierra();

 private:
  int fd_;
};

class LectorDiario {
 public:
  // The most pieces followed past the index: a journal whose index fell that far
  // behind is not a crash's leftover, and following it would cost the server eight
  // bytes a piece.  What lies beyond is served once the index is complete.
  static constexpr std::size_t kMaxCola = std::size_t{1} << 20;

  // The journal and its index, open for reading; both are kept.
  LectorDiario(Descriptor diario, Descriptor indice);

  // Follows the journal past the index's last record, a block at a time: true once
  // the journal's end is reached, false after `bloques` blocks with more to read
  // (call again).  Until then only the index's records are known.
  bool SigueCola(int bloques);

  // Records known: the index's, then the pieces found past it.
  long Registros() const { return registrosIndice_ + static_cast<long>(cola_.size()); }

  // The line of record i, cut as the index cuts the journal, without its line feed
  // and up to a NUL byte, as one read of a C text takes it.  False when there is no
  // such record or it cannot be read (a record that is not 18 digits, an offset past
  // the journal's end).
  bool Linea(long i, std::string& linea);

 private:
  bool Offset(long i, off_t& offset);
  bool Ventana(std::string& buf, off_t& base, bool& hastaElFin, int fd, off_t desde, std::size_t tam);

  Descriptor diario_;
  Descriptor indice_;
  long registrosIndice_ = 0;
  off_t tamDiario_ = 0;
  // Past the index: the start of each piece found, and where the search goes on
  // (-1 once the journal's end was reached).
  std::vector<off_t> cola_;
  off_t sigueEn_ = -1;
  diario::Reindexa piezas_;
  // The windows: bytes of each file from `base`; `fin` when they reach its end.
  std::string ventanaIndice_;
  off_t baseIndice_ = 0;
  bool finIndice_ = false;
  std::string ventanaDiario_;
  off_t baseDiario_ = 0;
  bool finDiario_ = false;
  off_t ultimoOffset_ = 0;  // of the last line read: which way the scan goes
};

}  // namespace bitasrv
