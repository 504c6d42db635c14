// The activity file of a service: "<directory>\<service name>.out" ('/' on Linux), one line per
// event around the service's work (start, settings taken, stop), each appended on
// its own.  The service's work itself reports to its own logs.
#pragma once

#include <string>

#include "common/texto/formato.h"

// Appends one line: "%04d-%02d-%02d-%02d:%02d:%02d:%03d  %s.\r\n" with the local
// date, time with milliseconds and `mensaje`.  A file that cannot be opened loses
// the line quietly.  Safe from any thread: each line is one write.
void EscribeActividad(const char* mensaje);

// printf-style convenience.
void EscribeActividadF(const char* formato, ...) MVL_FORMATO_PRINTF(1, 2);

// The line as EscribeActividad writes it, for a given time (seconds since the epoch
// and milliseconds).
std::string LineaActividad(long long segundos, int milisegundos, const char* mensaje);

// The activity file of this process: the working directory and the service name of
// the identity (see marco.h).
std::string RutaActividad();
