// Linux's side of the loop's back ends: both kinds are here (edge-triggered epoll,
// the default, and the level-triggered poll() that stands in for Windows's WSAPoll),
// an eventfd wakes either, and poll()'s bits in the loop's terms.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "gateway/motor/sondeo.h"
#include "gateway/motor/sondeo_poll.h"

std::unique_ptr<Sondeo> NuevoSondeo(TipoSondeo tipo) {
  return tipo == TipoSondeo::kPoll ? NuevoSondeoPoll() : NuevoSondeoEpoll();
}

// ---- the wake-up: one eventfd, read and written ----

Despertador::~Despertador() {
  if (lectura_ >= 0) close(static_cast<int>(lectura_));
}

bool Despertador::Crea() {
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return false;
  lectura_ = escritura_ = fd;
  return true;
}

void Despertador::Avisa() {
  const uint64_t uno = 1;
  // A full counter (never reached) or a failed write leaves a wake-up already pending.
  [[maybe_unused]] ssize_t r = write(static_cast<int>(escritura_), &uno, sizeof uno);
}

void Despertador::Consume() {
  uint64_t cuenta;
  [[maybe_unused]] ssize_t r = read(static_cast<int>(lectura_), &cuenta, sizeof cuenta);
}

// ---- poll() ----

namespace sondeo_poll {

int Sondea(pollfd* entradas, std::size_t n, int plazoMs) {
  return poll(entradas, static_cast<nfds_t>(n), plazoMs);
}

short Eventos(Bucle::Interes interes) {
  short ev = 0;
  // A reader learns of the peer's close with the end of its stream, as epoll tells it.
  if (interes & Bucle::kLectura) ev |= POLLIN | POLLRDHUP;
  if (interes & Bucle::kEscritura) ev |= POLLOUT;
  if (interes & Bucle::kCierre) ev |= POLLRDHUP;
  return ev;
}

Bucle::Listo Listo(short revents) {
  Bucle::Listo l = 0;
  if (revents & POLLIN) l |= Bucle::kLegible;
  if (revents & POLLOUT) l |= Bucle::kEscribible;
  if (revents & POLLRDHUP) l |= Bucle::kCerrado;
  // On Linux a hang-up is both ways: nothing more goes either.
  if (revents & POLLHUP) l |= Bucle::kColgado;
  // A descriptor closed under its watch: the source's next call on it fails and says so.
  if (revents & (POLLERR | POLLNVAL)) l |= Bucle::kFallo;
  return l;
}

}  // namespace sondeo_poll
