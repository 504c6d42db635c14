// The log server bitasrv: start-up, its queue, the main loop and its ends.
#pragma once

#include <string>

#include "logserver/registros.h"

namespace bitasrv {

inline constexpr int kVersion = 52;
inline constexpr int kRelease = 1;
inline constexpr char kFechaVersion[] = "Sep 14 2026";

inline constexpr char kFicheroNivel[] = "bitasrv.log";
inline constexpr char kFicheroCfg[] = "bitasrv.cfg";
inline constexpr char kParametroPuerto[] = "PUERTO";

// Exit status when the queue cannot be created.
inline constexpr int kSalidaSinCola = -1;

// The queue type: PUERTO of `fichero` less the key base, so that the queue listens
// on exactly that port; kTipoCola when the file or the parameter is missing, and
// when its value is not a port number (after a level-1 line).
int TipoCola(int base, const std::string& fichero);

// The whole program; returns only when the queue cannot be created (the status to
// end with), every other end leaves through the process exit.
int Ejecuta(const char* programa);

}  // namespace bitasrv
