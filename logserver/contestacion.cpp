#include "logserver/contestacion.h"

#include <algorithm>

namespace bitasrv {

namespace {

// The clock is looked at once in this many units of work: a unit is a record read
// through the windows, a fraction of a microsecond.
constexpr unsigned kUnidadesEntreMiradas = 64;

class Entera final : public Contestacion {
 public:
  explicit Entera(Respuesta r) : r_(std::move(r)) {}
  bool Prepara(Presupuesto&) override { return true; }
  const Cabecera& cabecera() const override { return r_.cabecera; }
  std::size_t largo() const override { return r_.datos.size(); }
  bool Produce(std::string& datos, std::size_t hasta, Presupuesto&) override {
    if (datos.size() < hasta) {
      const std::size_t n = std::min(hasta - datos.size(), r_.datos.size() - dado_);
      datos.append(r_.datos, dado_, n);
      dado_ += n;
    }
    return true;
  }

 private:
  Respuesta r_;
  std::size_t dado_ = 0;
};

}  // namespace

// A turn always gets its first units, so that every turn moves its answer on.
Presupuesto::Presupuesto(std::chrono::microseconds tiempo)
    : limitado_(true), fin_(Reloj::now() + tiempo), hastaMirar_(kUnidadesEntreMiradas) {}

Presupuesto Presupuesto::SinLimite() { return Presupuesto(); }

bool Presupuesto::Toma(unsigned unidades) {
  if (!limitado_) return true;
  if (hastaMirar_ > unidades) {
    hastaMirar_ -= unidades;
    return true;
  }
  hastaMirar_ = kUnidadesEntreMiradas;
  return Reloj::now() < fin_;
}

std::unique_ptr<Contestacion> ContestacionEntera(Respuesta r) { return std::make_unique<Entera>(std::move(r)); }

Mensajero::Mensajero(std::unique_ptr<Contestacion> c, std::size_t limite) : c_(std::move(c)), limite_(limite) {}

bool Mensajero::Avanza(Presupuesto& p) {
  if (terminado_ || listo_) return true;
  if (!preparada_) {
    if (!c_->Prepara(p)) return false;
    preparada_ = true;
  }
  const std::size_t total = c_->largo();
  const bool primero = mensajes_ == 0;
  if (!primero && (dados_ >= total || datosAgotados_)) {
    // The data is all out: an answer of several messages ends with an empty one.
    const bool varios = c_->cabecera()[cabecera::kResultado] == kResultadoVarios;
    if (!varios || finalDado_) {
      terminado_ = true;
      return true;
    }
    finalDado_ = true;
    mensaje_ = {std::string(), 0};
    listo_ = true;
    return true;
  }
  const std::size_t cabe = primero ? limite_ - kLargoCabecera : limite_;
  const std::size_t quiere = std::min(cabe, total - std::min(total, dados_));
  if (datos_.size() < quiere) {
    if (!c_->Produce(datos_, quiere, p)) return false;
    if (datos_.size() < quiere) datosAgotados_ = true;
  }
  const std::size_t n = std::min(quiere, datos_.size());
  if (!primero && n == 0) return Avanza(p);  // the data ended early: on to the end
  std::string carga;
  carga.reserve((primero ? kLargoCabecera : 0) + n);
  if (primero) carga.assign(reinterpret_cast<const char*>(c_->cabecera().data()), kLargoCabecera);
  carga.append(datos_, 0, n);
  datos_.erase(0, n);
  mensaje_ = {std::move(carga), n};
  listo_ = true;
  return true;
}

void Mensajero::Tomado() {
  if (!listo_) return;
  listo_ = false;
  dados_ += mensaje_.bytesDatos;
  ++mensajes_;
}

}  // namespace bitasrv
