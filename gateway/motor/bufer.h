// Bytes on their way to one end of a call, and the loop's reserve of storage for them.
//
//   datos: [ sent | pending: ini .. fin | free: fin .. kLargoBufer ]
//
// A call holds storage only while bytes are pending: it takes a block from its loop's
// reserve to receive into and gives it back once everything is sent, so an idle held
// call costs its two sockets and little more.  Blocks are all of one size and come
// from the system's pages (gateway/motor/paginas.h).  The reserve keeps spare blocks
// for the next burst, and gives back to the system those no call took for a while,
// down to a few per loop: after a burst of stuck calls the process shrinks to what an
// idle gateway holds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "gateway/motor/bucle.h"

// One read of the relay takes up to this much.  Large enough that a busy stream costs
// few system calls per megabyte, small enough that a hundred busy calls per loop fit
// in cache-friendly memory.
inline constexpr std::size_t kLargoBufer = 64 * 1024;

class ReservaBuferes final : public Bucle::Temporizador {
 public:
  // Spare blocks kept however long they lie unused: a loop that carries a few calls
  // takes and gives back blocks without a system call.
  static constexpr std::size_t kReservaMinima = 8;
  // Spare blocks kept at most between two looks (4 MiB per loop): enough for the
  // blocks a busy loop takes and gives back within a round or two.
  static constexpr std::size_t kMaxLibres = 64;

  // The reserve of `bucle`'s calls; it looks at its spare blocks on that loop.
  explicit ReservaBuferes(Bucle& bucle) : bucle_(bucle) {}
  ~ReservaBuferes();
  ReservaBuferes(const ReservaBuferes&) = delete;
  ReservaBuferes& operator=(const ReservaBuferes&) = delete;

  char* Toma();
  void Devuelve(char* b);

  // Spare blocks now.
  std::size_t Libres() const { return libres_.size(); }

  // The look: spare blocks beyond the minimum that no call took since the last look
  // go back to the system.
  void Vence() override;

 private:
  void ProgramaMirada();

  Bucle& bucle_;
  std::vector<char*> libres_;
  std::size_t menosLibres_ = 0;  // the fewest spare blocks since the last look
};

// Bytes for one end.  The storage belongs to the reserve it came from.
class Cola {
 public:
  bool Vacia() const { return ini_ == fin_; }
  std::size_t Pendiente() const { return fin_ - ini_; }
  // No room to receive into, even once the sent part is moved away.
  bool Llena() const { return Pendiente() == kLargoBufer; }
  const char* Inicio() const { return datos_ + ini_; }

  // Room to receive into, making it first when there is none yet; 0 when full.
  std::size_t Hueco(ReservaBuferes& r) {
    if (datos_ == nullptr) datos_ = r.Toma();
    if (fin_ == kLargoBufer && ini_ > 0) {
      // Full at the end but partly sent: move the rest to the front.
      std::memmove(datos_, datos_ + ini_, fin_ - ini_);
      fin_ -= ini_;
      ini_ = 0;
    }
    return kLargoBufer - fin_;
  }
  char* Final() { return datos_ + fin_; }
  void Anade(std::size_t n) { fin_ += n; }

  // Appends `n` bytes (a record of the gateway's own, far smaller than a block when
  // the queue is empty).  False when they do not fit.
  bool Copia(ReservaBuferes& r, const void* p, std::size_t n) {
    if (Hueco(r) < n) return false;
    std::memcpy(Final(), p, n);
    fin_ += n;
    return true;
  }

  // `n` bytes went; an emptied queue gives its storage back.
  void Consume(std::size_t n, ReservaBuferes& r) {
    ini_ += n;
    if (ini_ == fin_) Libera(r);
  }
  // Returns the storage even with bytes pending (they are dropped).
  void Libera(ReservaBuferes& r) {
    if (datos_ != nullptr) r.Devuelve(datos_);
    datos_ = nullptr;
    ini_ = fin_ = 0;
  }
  // An empty queue that took storage to receive into and got nothing gives it back.
  void LiberaSiVacia(ReservaBuferes& r) {
    if (Vacia()) Libera(r);
  }

 private:
  char* datos_ = nullptr;
  std::size_t ini_ = 0;
  std::size_t fin_ = 0;
};
