// Configuration reload: a watcher thread that notices a newer "mvlproxy.cfg" and
// stages it, and the apply step that ProxyTh runs between two waits.
#pragma once

#include "gateway/escuchas.h"

// Watcher thread entry; `arg` points at the minutes between two looks
// (g_nMinutosCfg).  Lives as long as the process.
void DetectaCambioCfgTh(void* arg);

// Applies *g_pEntornoNuevo to the running gateway: listeners that stay keep their
// sockets (and their backlog), removed ones are closed, new ones opened; routes are
// deep-copied and "ipPermitidas.cfg" read again.  Returns the new table count.
// Called by ProxyTh only, on its own thread, holding g_csCfg.
int AplicaCfg(TablaEscucha tabla, int nTabla);
