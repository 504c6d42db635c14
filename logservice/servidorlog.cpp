#include "logservice/servidorlog.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/entorno.h"
#include "service/actividad.h"

namespace {

// The log server's program, beside the service's own.
const std::string kProgramaServidorLog = std::string("bitasrv") + procesos::kSufijoEjecutable;

// Set by the worker before it registers the stop hook, and read by the stop hook
// only: registering the hook publishes it.  Ending it while the worker waits for it
// is safe (the handle keeps the process, not its pid).
procesos::Proceso g_hijo;

}  // namespace

const DefinicionServicio kDefinicionServidorLog = {
    "mvlproxylogserv",
    "MorvalePX Log",
    "Consultas de la actividad de la pasarela Morvale PX",
    false,
    LeeOpcionesServicio,
    ServidorLogTh,
};

void LeeOpcionesServicio(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    const char* a = argv[i];
    if (a == nullptr || a[0] != '-') continue;
    if (strncmp(a, "-l", 2) == 0) {
      const char* nivel = a + 2;
      // An empty value takes the variable out of the environment.
      if (*nivel != '\0') plataforma::PonVariable("MVL_DBGL", nivel);
      else plataforma::QuitaVariable("MVL_DBGL");
      EscribeActividadF("ENV(MVL_DBGL=%s)", nivel);
      continue;
    }
    EscribeActividadF("OPT(%s) invalida", a + 1);
  }
}

procesos::Proceso LanzaServidorLog(const char* programa) {
  procesos::Proceso hijo;
  if (int err = procesos::CreaOculto(programa, hijo); err != 0)
    EscribeActividadF("[CreateProcess][%s]:last error=%d.", programa, err);
  return hijo;
}

void ServidorLogTh() {
  procesos::Proceso hijo = LanzaServidorLog(kProgramaServidorLog.c_str());
  if (!hijo.valido()) return;
  g_hijo = std::move(hijo);
  EscribeActividad("Se arranca el Servidor BitaSrv.");
  RegistraGanchoParada(ParaServidorLog);
  procesos::Espera(g_hijo, std::chrono::milliseconds(-1));
  EscribeActividad("[BitaSrv]: Service stopped.");
}

void ParaServidorLog() {
  if (!g_hijo.valido()) return;
  // Also after the log server ended by itself: ending it then does nothing.  Its end
  // is waited for, so that the service reports STOPPED with its child gone.
  procesos::Termina(g_hijo);
  EscribeActividad("Se para el Servidor de LOG.");
}
