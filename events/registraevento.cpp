#include "events/registraevento.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/alarma/alarma.h"
#include "common/strutils/strutils.h"
#include "common/tiempos/tiempos.h"
#include "journal/notum.h"
#include "syslog/syslog_cliente.h"

bool g_bSyslog = false;

namespace {

// A journal that cannot be written is told in the level log: its first failure at
// once, with the system's text for it; while the failures last, how many lines were
// lost, once a minute at most (a full disk fails every line of every call); and a
// line when the journal is written again.  The callers never see the journal's
// result otherwise.
class VigiaDiario {
 public:
  void Resultado(int rc, int err, int lineas) {
    using Reloj = std::chrono::steady_clock;
    char texto[256] = "";
    enum { kNada, kPrimera, kCuenta, kVuelve } aviso = kNada;
    long perdidas = 0;
    {
      std::lock_guard<std::mutex> lock(mtx_);
      const auto ahora = Reloj::now();
      if (rc == 0) {
        if (!fallando_) return;
        fallando_ = false;
        aviso = kVuelve;
        perdidas = total_;
      } else {
        perdidas_ += lineas;
        total_ += lineas;
        if (!fallando_) {
          fallando_ = true;
          total_ = lineas;
          perdidas_ = 0;
          avisado_ = ahora;
          aviso = kPrimera;
        } else if (ahora - avisado_ >= mvl::tiempos::Escalado(mvl::tiempos::kMinuto)) {
          aviso = kCuenta;
          perdidas = perdidas_;
          perdidas_ = 0;
          avisado_ = ahora;
        }
        if (aviso != kNada) {
          char tmp[256];
          snprintf(texto, sizeof texto, "%s", TextoErrno(err, tmp, sizeof tmp));
        }
      }
    }
    switch (aviso) {
      case kPrimera:
        Alarma(1, "[RegistraEvento] no se puede escribir el diario %s: %s\n", diario::kDiario, texto);
        break;
      case kCuenta:
        Alarma(1, "[RegistraEvento] %ld lineas del diario sin escribir en el ultimo minuto: %s\n", perdidas, texto);
        break;
      case kVuelve:
        Alarma(1, "[RegistraEvento] el diario %s se escribe de nuevo; %ld lineas sin escribir\n", diario::kDiario,
               perdidas);
        break;
      case kNada:
        break;
    }
  }

 private:
  std::mutex mtx_;
  bool fallando_ = false;
  std::chrono::steady_clock::time_point avisado_{};
  long perdidas_ = 0;  // since the last line about them
  long total_ = 0;     // since the journal failed
};

VigiaDiario& Vigia() {
  // Never destroyed: detached threads may journal while the process exits.
  static VigiaDiario* v = new VigiaDiario;
  return *v;
}

// After a call into the journal library: its result to the watcher, and errno left 0
// so that a later AlarmaErr does not report an error left by its file calls.
void TrasDiario(int rc, int lineas, int err = errno) {
  Vigia().Resultado(rc, err, lineas);
  errno = 0;
}

}  // namespace

void RegistraEvento(const ClaveLog* clave, const char* texto) {
  if (texto == nullptr) return;
  if (g_bSyslog) SyslogEnvia(kSyslogNotice, "%s", texto);
  TrasDiario(LogInsertaEntrada(clave, texto), 1);
}

namespace {

void CopiaASyslog(const char* const* textos, int n) {
  if (!g_bSyslog) return;
  for (int i = 0; i < n; ++i) {
    if (textos[i] != nullptr) SyslogEnvia(kSyslogNotice, "%s", textos[i]);
  }
}

}  // namespace

void RegistraEventos(const ClaveLog* clave, const char* const* textos, int n) {
  CopiaASyslog(textos, n);
  TrasDiario(LogInsertaEntradas(clave, textos, n), n);
}

void RegistraGrupo(const ClaveLog* const* claves, const char* const* textos, int n) {
  CopiaASyslog(textos, n);
  TrasDiario(LogInsertaGrupo(claves, textos, n), n);
}

bool RegistraGrupoSinEspera(const ClaveLog* const* claves, const char* const* textos, int n,
                            std::function<void()> hecho) {
  CopiaASyslog(textos, n);
  const int rc = LogInsertaGrupoSinEspera(claves, textos, n, [n, hecho = std::move(hecho)](int r, int err) {
    TrasDiario(r, n, err);
    hecho();
  });
  if (rc == 1) return false;
  TrasDiario(rc, n);
  return true;
}

void RegistraEventoF(const ClaveLog* clave, const char* formato, ...) {
  char texto[1000];
  va_list ap;
  va_start(ap, formato);
  vsnprintf(texto, sizeof texto, formato, ap);
  va_end(ap);
  RegistraEvento(clave, texto);
}
