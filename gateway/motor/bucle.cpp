#include "gateway/motor/bucle.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace {

// Events taken from the kernel in one wait.  A round serves them all before it looks
// at deadlines, so the batch also bounds how long a deadline may wait behind sockets.
constexpr int kEventosPorRonda = 256;

}  // namespace

Bucle::~Bucle() {
  if (despertador_ >= 0) close(despertador_);
  if (epoll_ >= 0) close(epoll_);
}

bool Bucle::Crea() {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) return false;
  despertador_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (despertador_ < 0) return false;
  // The wake-up is the one descriptor without a Fuente: a null pointer marks it.
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  return epoll_ctl(epoll_, EPOLL_CTL_ADD, despertador_, &ev) == 0;
}

bool Bucle::Vigila(int fd, uint32_t eventos, Fuente* f) {
  epoll_event ev{};
  ev.events = eventos;
  ev.data.ptr = f;
  return epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool Bucle::CambiaVigilancia(int fd, uint32_t eventos, Fuente* f) {
  epoll_event ev{};
  ev.events = eventos;
  ev.data.ptr = f;
  return epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void Bucle::Olvida(int fd) {
  if (fd >= 0) epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
}

void Bucle::Encola(std::function<void()> tarea) {
  bool avisar;
  {
    std::lock_guard<std::mutex> lock(mtxCola_);
    // Only the first of a batch needs to wake the loop: it drains the whole queue.
    avisar = cola_.empty();
    cola_.push_back(std::move(tarea));
  }
  if (avisar) Despierta();
}

void Bucle::Despierta() {
  const uint64_t uno = 1;
  // A full counter (never reached) or a failed write leaves a wake-up already pending.
  [[maybe_unused]] ssize_t r = write(despertador_, &uno, sizeof uno);
}

void Bucle::AtiendeCola() {
  uint64_t cuenta;
  [[maybe_unused]] ssize_t r = read(despertador_, &cuenta, sizeof cuenta);
  std::vector<std::function<void()>> tareas;
  {
    std::lock_guard<std::mutex> lock(mtxCola_);
    tareas.swap(cola_);
  }
  for (auto& t : tareas) t();
}

// ---- deadlines ----

void Bucle::Coloca(std::size_t i, Temporizador* t) {
  monticulo_[i] = t;
  t->pos_ = i;
}

void Bucle::Sube(std::size_t i) {
  Temporizador* t = monticulo_[i];
  while (i > 0) {
    std::size_t padre = (i - 1) / 2;
    if (monticulo_[padre]->cuando_ <= t->cuando_) break;
    Coloca(i, monticulo_[padre]);
    i = padre;
  }
  Coloca(i, t);
}

void Bucle::Baja(std::size_t i) {
  Temporizador* t = monticulo_[i];
  const std::size_t n = monticulo_.size();
  for (;;) {
    std::size_t hijo = 2 * i + 1;
    if (hijo >= n) break;
    if (hijo + 1 < n && monticulo_[hijo + 1]->cuando_ < monticulo_[hijo]->cuando_) ++hijo;
    if (t->cuando_ <= monticulo_[hijo]->cuando_) break;
    Coloca(i, monticulo_[hijo]);
    i = hijo;
  }
  Coloca(i, t);
}

void Bucle::QuitaDelMonticulo(std::size_t i) {
  Temporizador* quitado = monticulo_[i];
  Temporizador* ultimo = monticulo_.back();
  monticulo_.pop_back();
  quitado->pos_ = Temporizador::kNoArmado;
  if (ultimo == quitado) return;
  Coloca(i, ultimo);
  Sube(i);
  Baja(ultimo->pos_);
}

void Bucle::Arma(Temporizador* t, std::chrono::milliseconds plazo) {
  if (t->Armado()) QuitaDelMonticulo(t->pos_);
  t->cuando_ = Reloj::now() + plazo;
  monticulo_.push_back(t);
  t->pos_ = monticulo_.size() - 1;
  Sube(t->pos_);
}

void Bucle::Desarma(Temporizador* t) {
  if (t->Armado()) QuitaDelMonticulo(t->pos_);
}

void Bucle::VenceTemporizadores() {
  const Reloj::time_point ahora = Reloj::now();
  while (!monticulo_.empty() && monticulo_.front()->cuando_ <= ahora) {
    Temporizador* t = monticulo_.front();
    QuitaDelMonticulo(0);
    t->Vence();
  }
}

int Bucle::PlazoEsperaMs() const {
  if (!reanudados_.empty()) return 0;
  if (monticulo_.empty()) return -1;
  const auto falta = monticulo_.front()->cuando_ - Reloj::now();
  if (falta <= Reloj::duration::zero()) return 0;
  // Rounded up: waking a little late is harmless, waking early costs a round.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(falta).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// ---- resumed work and retirement ----

void Bucle::Reanuda(Reanudable* r) {
  if (r->enCola_) return;
  r->enCola_ = true;
  reanudados_.push_back(r);
}

void Bucle::Cancela(Reanudable* r) {
  if (!r->enCola_) return;
  r->enCola_ = false;
  // While a batch is served it is out of the queue; the flag alone tells the batch.
  auto it = std::find(reanudados_.begin(), reanudados_.end(), r);
  if (it != reanudados_.end()) reanudados_.erase(it);
}

void Bucle::AtiendeReanudados() {
  // Those that ask again while being served go to the next round.
  std::vector<Reanudable*> turno;
  turno.swap(reanudados_);
  for (std::size_t i = 0; i < turno.size(); ++i) {
    Reanudable* r = turno[i];
    // One served earlier in this batch may have retired another one: it was taken
    // off the queue then (Cancela), which this batch learns through its flag.
    if (!r->enCola_) continue;
    r->enCola_ = false;
    r->Reanuda();
  }
}

void Bucle::Desechar() {
  // Deleting one may retire others; they are deleted in the same pass.
  while (!desechados_.empty()) {
    std::vector<Desechable*> lote;
    lote.swap(desechados_);
    for (Desechable* d : lote) delete d;
  }
}

int Bucle::Corre() {
  epoll_event eventos[kEventosPorRonda];
  while (!parar_) {
    const int n = epoll_wait(epoll_, eventos, kEventosPorRonda, PlazoEsperaMs());
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    bool cola = false;
    for (int i = 0; i < n; ++i) {
      auto* f = static_cast<Fuente*>(eventos[i].data.ptr);
      if (f == nullptr) {
        cola = true;
        continue;
      }
      f->Evento(eventos[i].events);
    }
    VenceTemporizadores();
    if (cola) AtiendeCola();
    AtiendeReanudados();
    Desechar();
  }
  parar_ = false;
  return 0;
}
