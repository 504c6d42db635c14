#include "gateway/motor/bucle.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#include "gateway/motor/sondeo.h"

namespace {

// Ready sources a round usually serves; the batch grows beyond it when it must.
constexpr std::size_t kSucesosPorRonda = 256;

}  // namespace

Bucle::Bucle() = default;
Bucle::~Bucle() = default;

bool Bucle::Crea(TipoSondeo tipo) {
  sondeo_ = NuevoSondeo(tipo);
  porNivel_ = sondeo_->PorNivel();
  sucesos_.reserve(kSucesosPorRonda);
  return sondeo_->Crea();
}

bool Bucle::Vigila(int fd, Interes interes, Fuente* f, Disparo disparo) {
  return sondeo_->Vigila(fd, interes, f, disparo);
}

bool Bucle::Traspasa(int fd, Interes interes, Fuente* f, Disparo disparo) {
  return sondeo_->Traspasa(fd, interes, f, disparo);
}

void Bucle::CambiaInteres(int fd, Interes interes) { sondeo_->Interesa(fd, interes); }

void Bucle::Olvida(int fd) {
  if (fd >= 0) sondeo_->Olvida(fd);
}

void Bucle::Cierra(int fd) {
  if (fd >= 0) sondeo_->Cierra(fd);
}

void Bucle::Encola(std::function<void()> tarea) {
  bool avisar;
  {
    std::lock_guard<std::mutex> lock(mtxCola_);
    // Only the first of a batch needs to wake the loop: it drains the whole queue.
    avisar = cola_.empty();
    cola_.push_back(std::move(tarea));
  }
  if (avisar) sondeo_->Despierta();
}

// The back end consumed the wake-up before the queue is taken: work queued from here
// on finds the queue empty and wakes the next wait.
void Bucle::AtiendeCola() {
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
  while (!parar_) {
    sucesos_.clear();
    bool cola = false;
    if (sondeo_->Espera(PlazoEsperaMs(), sucesos_, &cola) != 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // A source retired by an earlier one of the batch is still alive: objects go
    // only at the end of the round.
    for (const Sondeo::Suceso& s : sucesos_) s.fuente->Evento(s.listo);
    VenceTemporizadores();
    if (cola) AtiendeCola();
    AtiendeReanudados();
    Desechar();
  }
  parar_ = false;
  return 0;
}
