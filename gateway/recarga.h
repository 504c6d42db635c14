// Configuration reload: a watcher thread that notices a newer "mvlproxy.cfg" and
// stages it, SIGHUP that stages it at once, and the apply step that ProxyTh runs
// between two waits.
#pragma once

#include "gateway/escuchas.h"

// Watcher thread entry; `arg` points at the minutes between two looks
// (g_nMinutosCfg).  Lives as long as the process.
void DetectaCambioCfgTh(void* arg);

// SIGHUP: reads "mvlproxy.cfg" now, whatever its date and whether or not a watcher
// runs, and publishes it for ProxyTh when the check accepts it; a refused file is
// logged and counted as the watcher's are, and the running configuration stays.  Runs
// on the signal thread.
void RecargaCfg();

// Applies *g_pEntornoNuevo to the running gateway: listeners that stay keep their
// sockets (and their backlog), removed ones are closed, new ones opened; routes are
// deep-copied and "ipPermitidas.cfg" read again.  Returns the new table count.
// Called by ProxyTh only, on its own thread, holding g_csCfg.
int AplicaCfg(TablaEscucha tabla, int nTabla);
