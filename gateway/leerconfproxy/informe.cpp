/*
 * Each thread keeps a stack of captures in a thread-local pointer. A constructor pushes itself and
 * its destructor restores the previous one, so captures must end in reverse order on the thread
 * that made them. InformaCfg composes each message once, then sends it to the level log, to the
 * innermost capture, or to both.
 */
#include "gateway/leerconfproxy/informe.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "common/alarma/alarma.h"

namespace {

thread_local CapturaInforme* t_captura = nullptr;

}  // namespace

CapturaInforme::CapturaInforme(bool sinDiario) : anterior_(t_captura), sinDiario_(sinDiario) { t_captura = this; }

CapturaInforme::~CapturaInforme() { t_captura = anterior_; }

CapturaInforme* CapturaInforme::Activa() { return t_captura; }

void CapturaInforme::Anota(Gravedad g, const char* fichero, int linea, const char* texto) {
  std::string t(texto);
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  hallazgos_.push_back(Hallazgo{g, fichero, linea, std::move(t)});
}

int CapturaInforme::Cuenta(Gravedad g) const {
  int n = 0;
  for (const Hallazgo& h : hallazgos_) n += h.gravedad == g ? 1 : 0;
  return n;
}

void InformaCfg(int nivel, Gravedad g, const char* fichero, int linea, const char* formato, ...) {
  CapturaInforme* captura = CapturaInforme::Activa();
  // When a capture is active the message is composed even at level 0.
  if (captura == nullptr && (nivel <= 0 || nivel > AlarmaNivel())) return;
  // Composed whole, whatever its length: the level log never cut these lines.
  va_list ap;
  va_start(ap, formato);
  va_list copia;
  // The first vsnprintf only measures the text and uses up ap, so the second one needs the copy.
  va_copy(copia, ap);
  const int largo = vsnprintf(nullptr, 0, formato, ap);
  va_end(ap);
  std::string texto(largo > 0 ? static_cast<size_t>(largo) : 0, '\0');
  // The string has room for its terminator beyond size(), so size()+1 fits.
  if (largo > 0) vsnprintf(texto.data(), texto.size() + 1, formato, copia);
  va_end(copia);
  if (nivel > 0) Alarma(nivel, "%s", texto.c_str());
  if (captura != nullptr) captura->Anota(g, fichero, linea, texto.c_str());
}
