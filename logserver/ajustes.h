// The log server's settings, each with its one reader, in the order the server reads
// them at start: the level log's level, the IPC key base, then the queue's port from
// its parameter file.  The console that queries the server finds the queue's port by
// the same key base.
#pragma once

#include <string>

#include "libmensa/mvlipc.h"

namespace bitasrv {

inline constexpr const char* kEnvNivelLog = "MVL_DBGL";
inline constexpr int kNivelLogDefecto = 1;

inline constexpr const char* kEnvBaseClaves = IPC_ENV_KEY_BASE;
inline constexpr int kBaseClavesDefecto = IPC_KEY_BASE_DEFAULT;

// The parameter file beside the server, and its one parameter: the queue's port.
inline constexpr char kFicheroCfg[] = "bitasrv.cfg";
inline constexpr char kParametroPuerto[] = "PUERTO";

// MVL_DBGL's decimal value (as atoi reads it, held within int), 1 when it is not set.
int NivelLog();

// MVL_IPC_KEY_BASE read as the IPC library reads it, or the default base when it is
// not set.
int BaseClaves();

// The queue type: PUERTO of `fichero` less the key base, so that the queue listens on
// exactly that port; kTipoCola when the file or the parameter is missing, and when
// its value is not a port number (after a level-1 line).
int TipoCola(int base, const std::string& fichero);

}  // namespace bitasrv
