#include <sys/epoll.h>

#include <cstdint>

#include "common/sockets/sockets.h"
#include "gateway/motor/sondeo.h"

namespace {

// Events taken from the kernel in one wait.  A round serves them all before it looks
// at deadlines, so the batch also bounds how long a deadline may wait behind sockets.
constexpr int kEventosPorRonda = 256;

// A source of kFlanco is watched for everything at once, edge-triggered: it remembers
// what the last edge said (readable, writable) until a read or a write finds the side
// drained, so changing what it wants costs no system call.
constexpr uint32_t kTodoPorFlanco = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;

uint32_t Eventos(Bucle::Interes interes, Bucle::Disparo disparo) {
  if (disparo == Bucle::Disparo::kFlanco) return kTodoPorFlanco;
  uint32_t ev = 0;
  if (interes & Bucle::kLectura) ev |= EPOLLIN;
  if (interes & Bucle::kEscritura) ev |= EPOLLOUT;
  if (interes & Bucle::kCierre) ev |= EPOLLRDHUP;
  // One waiting loop woken per readiness, not every loop that watches it.
  if (disparo == Bucle::Disparo::kCompartido) ev |= EPOLLEXCLUSIVE;
  return ev;
}

Bucle::Listo Listo(uint32_t ev) {
  Bucle::Listo l = 0;
  if (ev & EPOLLIN) l |= Bucle::kLegible;
  if (ev & EPOLLOUT) l |= Bucle::kEscribible;
  if (ev & EPOLLRDHUP) l |= Bucle::kCerrado;
  if (ev & EPOLLHUP) l |= Bucle::kColgado;
  if (ev & EPOLLERR) l |= Bucle::kFallo;
  return l;
}

class SondeoEpoll final : public Sondeo {
 public:
  ~SondeoEpoll() override { sockets::Cierra(epoll_); }

  bool Crea() override {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0 || !despertador_.Crea()) return false;
    // The wake-up is the one descriptor without a Fuente: a null pointer marks it.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    return epoll_ctl(epoll_, EPOLL_CTL_ADD, static_cast<int>(despertador_.Descriptor()), &ev) == 0;
  }

  bool PorNivel() const override { return false; }

  bool Vigila(int fd, Bucle::Interes interes, Bucle::Fuente* f, Bucle::Disparo disparo) override {
    return Control(EPOLL_CTL_ADD, fd, Eventos(interes, disparo), f);
  }

  bool Traspasa(int fd, Bucle::Interes interes, Bucle::Fuente* f, Bucle::Disparo disparo) override {
    return Control(EPOLL_CTL_MOD, fd, Eventos(interes, disparo), f);
  }

  // An edge source hears of everything anyway, and a level one changes its interest
  // with Traspasa.
  void Interesa(int, Bucle::Interes) override {}

  void Olvida(int fd) override { epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr); }

  // The engine never duplicates a watched descriptor, so its close ends the watch.
  void Cierra(int fd) override { sockets::Cierra(fd); }

  int Espera(int plazoMs, std::vector<Suceso>& sucesos, bool* despierto) override {
    const int n = epoll_wait(epoll_, eventos_, kEventosPorRonda, plazoMs);
    if (n < 0) return -1;
    for (int i = 0; i < n; ++i) {
      auto* f = static_cast<Bucle::Fuente*>(eventos_[i].data.ptr);
      if (f == nullptr) {
        despertador_.Consume();
        *despierto = true;
        continue;
      }
      sucesos.push_back({f, Listo(eventos_[i].events)});
    }
    return 0;
  }

  void Despierta() override { despertador_.Avisa(); }

 private:
  bool Control(int op, int fd, uint32_t eventos, Bucle::Fuente* f) {
    epoll_event ev{};
    ev.events = eventos;
    ev.data.ptr = f;
    return epoll_ctl(epoll_, op, fd, &ev) == 0;
  }

  int epoll_ = -1;
  Despertador despertador_;  // other threads' work is waiting
  epoll_event eventos_[kEventosPorRonda];
};

}  // namespace

std::unique_ptr<Sondeo> NuevoSondeoEpoll() { return std::make_unique<SondeoEpoll>(); }
