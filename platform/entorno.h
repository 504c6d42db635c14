// The process environment, which the service programs turn their settings into
// before their work starts (the gateway reads it; the log server inherits it).
#pragma once

namespace plataforma {

// Sets `nombre` to `valor` for this process and the children it starts.  0, or the
// error.
int PonVariable(const char* nombre, const char* valor);

// Takes `nombre` out of the environment.  0, or the error.
int QuitaVariable(const char* nombre);

}  // namespace plataforma
