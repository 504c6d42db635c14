// The gateway's main loop: the event loops that accept and carry the calls, and the
// listener table on the thread that runs ProxyTh.
//
// ProxyTh starts the loops (MVL_WORKERS of them, its own thread's among them), the
// resolver pool and the configuration watcher, and opens one listening socket per
// configured listener.  Every loop watches every listener, takes callers off them,
// applies the limits (calls in relay, the flood rule, the share of one address: the
// process's counts, judged in the order callers come) and starts each admitted call
// on itself.  ProxyTh's loop also applies a configuration the watcher published, at
// once: calls keep the configuration they started with.
#pragma once

#include "gateway/escuchas.h"

// Runs the gateway until it stops; always -1 (no listener opened, the wait on the
// listeners failed, or a reload left no listener).  Called once, after IniciaProxy.
int ProxyTh();

// Any thread: a configuration is pending; ProxyTh applies it in its next round.
void AvisaCfgPendiente();

// Any thread but the loops': the gateway stops before its process ends.  The
// listeners close; calls get the stop's grace (MVL_STOP_SECS) to end by themselves;
// then every call left ends, each host told with release record 6 after the bytes
// already read, and its journal lines ("Liberacion", "Des") written.  Returns once no
// call is left, or when their last bytes had their time.  Nothing to do before
// ProxyTh runs its loops.
void DetienePasarela();
