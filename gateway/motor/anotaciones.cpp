#include "gateway/motor/anotaciones.h"

#include <utility>

#include "events/registraevento.h"

namespace {

// Writes `lineas` in one group.
void EscribeGrupo(const Anotaciones::Lineas& lineas) {
  if (lineas.empty()) return;
  std::vector<const ClaveLog*> claves;
  std::vector<const char*> textos;
  claves.reserve(lineas.size());
  textos.reserve(lineas.size());
  for (const Anotaciones::Linea& l : lineas) {
    claves.push_back(l.conClave ? &l.clave : nullptr);
    textos.push_back(l.texto.c_str());
  }
  RegistraGrupo(claves.data(), textos.data(), static_cast<int>(lineas.size()));
}

}  // namespace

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
  Lineas lineas;
  std::vector<std::function<void()>> siguen;
  lineas.swap(lineas_);
  siguen.swap(siguen_);
  EscribeGrupo(lineas);
  for (auto& s : siguen) s();
}
