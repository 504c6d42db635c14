#include "gateway/motor/anotaciones.h"

#include <utility>

#include "events/registraevento.h"

void Anotaciones::Anota(Lineas lineas, std::function<void()> sigue) {
  if (lineas_.empty()) {
    lineas_ = std::move(lineas);
  } else {
    for (Linea& l : lineas) lineas_.push_back(std::move(l));
  }
  if (sigue) siguen_.push_back(std::move(sigue));
  bucle_.Reanuda(this);
}

void Anotaciones::Escribe() {
  if (enVuelo_) return;  // Vuelve sends what gathers meanwhile
  Lineas lineas;
  std::vector<std::function<void()>> siguen;
  lineas.swap(lineas_);
  siguen.swap(siguen_);
  if (!lineas.empty()) {
    std::vector<const ClaveLog*> claves;
    std::vector<const char*> textos;
    claves.reserve(lineas.size());
    textos.reserve(lineas.size());
    for (const Linea& l : lineas) {
      claves.push_back(l.conClave ? &l.clave : nullptr);
      textos.push_back(l.texto.c_str());
    }
    {
      std::lock_guard<std::mutex> lock(mtx_);
      avisado_ = false;
    }
    // The texts are copied before the call returns; the word comes on the writing
    // thread once the group is written, and the calls go on on this loop's.  Once it
    // has said so (avisado_) the writing thread touches nothing of this loop's.
    const bool escritas = RegistraGrupoSinEspera(claves.data(), textos.data(), static_cast<int>(lineas.size()), [this] {
      bucle_.Encola([this] { Vuelve(); });
      std::lock_guard<std::mutex> lock(mtx_);
      avisado_ = true;
      cv_.notify_all();
    });
    if (!escritas) {
      enVuelo_ = true;
      siguenEnVuelo_ = std::move(siguen);
      return;
    }
  }
  for (auto& s : siguen) s();
}

void Anotaciones::Vuelve() {
  if (!enVuelo_) return;  // already taken in by Vuelca
  enVuelo_ = false;
  std::vector<std::function<void()>> siguen;
  siguen.swap(siguenEnVuelo_);
  for (auto& s : siguen) s();
  if (!lineas_.empty() || !siguen_.empty()) bucle_.Reanuda(this);
}

void Anotaciones::EsperaAviso() {
  std::unique_lock<std::mutex> lock(mtx_);
  cv_.wait(lock, [this] { return avisado_; });
}

void Anotaciones::Vuelca() {
  while (!Vacia()) {
    if (enVuelo_) {
      EsperaAviso();
      Vuelve();
      continue;
    }
    Escribe();
  }
}

Anotaciones::~Anotaciones() {
  if (enVuelo_) EsperaAviso();
}
