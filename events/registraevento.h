// The event journal: one call records an operational event for the operator.
#pragma once

#include <functional>

#include "common/alarma/clavelog.h"
#include "common/texto/formato.h"

// On when the syslog client was opened at start-up; the journal then copies every
// event to the collector.
extern bool g_bSyslog;

// Records `texto` under `clave` (null: an event of no call).  A null text does
// nothing.  Copies to syslog when on, then to the journal library; leaves errno 0.
void RegistraEvento(const ClaveLog* clave, const char* texto);

// Records `n` events of one key that happen together (for example why a call ends
// and the release record that says so): in this order, in one group of the journal's
// writes, with nothing of another caller between them.
void RegistraEventos(const ClaveLog* clave, const char* const* textos, int n);

// Records `n` events each under its own key (an event loop's lines of one round),
// in this order, in one group of the journal's writes.
void RegistraGrupo(const ClaveLog* const* claves, const char* const* textos, int n);

// The same for an event loop, which must not wait while another thread writes the
// journal: true when the lines are written (or could not be) on return; false when
// they were queued behind that thread, which runs `hecho` once they are, on its own
// thread.
bool RegistraGrupoSinEspera(const ClaveLog* const* claves, const char* const* textos, int n,
                            std::function<void()> hecho);

// printf-style convenience: composes into a 1000-byte buffer, cutting what is longer.
void RegistraEventoF(const ClaveLog* clave, const char* formato, ...) MVL_FORMATO_PRINTF(2, 3);
