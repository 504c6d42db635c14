#include "events/registraevento.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "journal/notum.h"
#include "syslog/syslog_cliente.h"

bool g_bSyslog = false;

void RegistraEvento(const ClaveLog* clave, const char* texto) {
  if (texto == nullptr) return;
  if (g_bSyslog) SyslogEnvia(kSyslogNotice, "%s", texto);
  LogInsertaEntrada(clave, texto);  // the journal's result is not the caller's concern
  // A later AlarmaErr must not report an error left by the journal's file calls.
  errno = 0;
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
  LogInsertaEntradas(clave, textos, n);
  errno = 0;
}

void RegistraGrupo(const ClaveLog* const* claves, const char* const* textos, int n) {
  CopiaASyslog(textos, n);
  LogInsertaGrupo(claves, textos, n);
  errno = 0;
}

void RegistraEventoF(const ClaveLog* clave, const char* formato, ...) {
  char texto[1000];
  va_list ap;
  va_start(ap, formato);
  vsnprintf(texto, sizeof texto, formato, ap);
  va_end(ap);
  RegistraEvento(clave, texto);
}
