// The log-server service: what mvlproxylogserv puts into the service frame.  Its
// only work is to run the site's log server (bitasrv, from the service's own
// directory) as a hidden child for as long as the service runs, and to end it when
// the service stops.  It keeps no log of its own: everything goes to its activity
// file.
#pragma once

#include "service/marco.h"
#include "platform/procesos.h"

// The frame's definition of mvlproxylogserv.
extern const DefinicionServicio kDefinicionServidorLog;

// The start parameters: "-l<level>" sets MVL_DBGL for the log server ("-l" alone
// removes it); any other "-<option>" is reported and ignored; words without '-'
// are ignored.  argv[0] (the service name) is looked at too.
void LeeOpcionesServicio(int argc, char** argv);

// The worker: starts the log server and waits for its end.
void ServidorLogTh();

// Starts `programa` (a name of the working directory) hidden and detached, with the
// service's environment and directory.  The child, or one that is not valid when it
// could not start (the activity file says why).
procesos::Proceso LanzaServidorLog(const char* programa);

// The stop hook: ends the log server.
void ParaServidorLog();
