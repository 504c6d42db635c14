// The gateway as a service: what mvlproxyserv puts into the service frame.  The
// registry key of the service becomes the gateway's environment, and a worker
// thread runs the gateway until the service stops or the gateway ends.
#pragma once

#include "service/marco.h"

// The level log of the gateway service, in the program's directory.
inline constexpr const char* kLogServicioProxy = "mvlproxyserv.log";

// The frame's definition of mvlproxyserv.
extern const DefinicionServicio kDefinicionServicioProxy;

// Turns the values of "SOFTWARE\MORVALE\<argv[0]>" into the gateway's settings
// (MVL_DBGL, TCHECK_CFG, HOST_ACT, CHECK_DNS, the engine's, and MVL_METRICS from the
// string "Metricas"), with an activity line for each; a missing key leaves the
// gateway's defaults and says so in the activity file.
void LeeRegistroServicio(int argc, char** argv);

// The worker: IniciaProxy with the service's level log, then ProxyTh.
void ProxyServicioTh();

// The stop hook: when the gateway runs, its calls end (each host told why) and its
// end routine runs; the journal entry of the service's end in every case.
void FinServicioProxy();

// What SIGTERM becomes in the service: a STOP request to the dispatcher.
void PideParadaServicio();
