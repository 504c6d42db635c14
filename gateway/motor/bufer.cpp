#include "gateway/motor/bufer.h"

#include <algorithm>
#include <new>

#include "common/tiempos/tiempos.h"
#include "gateway/motor/paginas.h"

ReservaBuferes::~ReservaBuferes() {
  bucle_.Desarma(this);
  for (char* b : libres_) DevuelvePaginas(b, kLargoBufer);
}

char* ReservaBuferes::Toma() {
  if (libres_.empty()) {
    char* b = TomaPaginas(kLargoBufer);
    // As a new[] of the heap would: a process out of memory cannot relay.
    if (b == nullptr) throw std::bad_alloc();
    return b;
  }
  char* b = libres_.back();
  libres_.pop_back();
  menosLibres_ = std::min(menosLibres_, libres_.size());
  return b;
}

void ReservaBuferes::Devuelve(char* b) {
  if (libres_.size() >= kMaxLibres) {
    DevuelvePaginas(b, kLargoBufer);
    return;
  }
  libres_.push_back(b);
  // Beyond the minimum the spare blocks are looked at, until they are back to it.
  if (libres_.size() > kReservaMinima && !Armado()) ProgramaMirada();
}

void ReservaBuferes::ProgramaMirada() {
  menosLibres_ = libres_.size();
  bucle_.Arma(this, mvl::tiempos::Escalado(mvl::tiempos::kMiradaReservaBuferes));
}

void ReservaBuferes::Vence() {
  // As many as were never taken since the last look were not needed in that time.
  const std::size_t sobran = std::min(menosLibres_, libres_.size() - std::min(libres_.size(), kReservaMinima));
  // The oldest first: the blocks given back last are the ones still in the cache.
  for (std::size_t i = 0; i < sobran; ++i) DevuelvePaginas(libres_[i], kLargoBufer);
  libres_.erase(libres_.begin(), libres_.begin() + static_cast<std::ptrdiff_t>(sobran));
  if (libres_.size() > kReservaMinima) ProgramaMirada();
}
