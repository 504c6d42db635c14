// The log server bitasrv: start-up, its queue, the main loop and its ends.
#pragma once

#include "logserver/ajustes.h"
#include "logserver/registros.h"

namespace bitasrv {

inline constexpr int kVersion = 52;
inline constexpr int kRelease = 1;
inline constexpr char kFechaVersion[] = "Sep 14 2026";

inline constexpr char kFicheroNivel[] = "bitasrv.log";

// Exit status when the queue cannot be created.
inline constexpr int kSalidaSinCola = -1;

// The whole program; returns only when the queue cannot be created (the status to
// end with), every other end leaves through the process exit.
int Ejecuta(const char* programa);

}  // namespace bitasrv
