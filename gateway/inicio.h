// Start-up, settings and shutdown of the gateway, shared by the console program and
// the service, and the small thread and semaphore wrappers of the accept loop.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

// Files the start-up reads, beside the configuration of leerconfproxy.
inline constexpr const char* kFicheroSinTraza = "ipnotraza.cfg";
// Its presence alone turns the syslog copy on; it names the collector.
inline constexpr const char* kFicheroSyslog = "syslog.cfg";
inline constexpr std::size_t kMaxTextoSyslog = 255;
// The product's parameter file and the one parameter the gateway takes from it.
inline constexpr const char* kFicheroParametros = "morvalepx.dat";
inline constexpr const char* kParametroRotacion = "LOGF_MAX";

// Prepares the gateway, in this order: syslog, level log (to `rutaLog`, or stderr
// when null) at the level of MVL_DBGL, banner, journal rotation size from
// "morvalepx.dat", signals, configuration and allowed hosts, no-trace list from
// "ipnotraza.cfg", counters, socket layer.  Runs on the thread that will run
// ProxyTh, before any other thread of the gateway exists.  1 when the gateway may
// run, 0 after a journalled failure.
int IniciaProxy(const char* rutaLog);

// End routine: level-1 line, syslog stop message and close, then the running
// configuration is released, but only when nothing can read it any more: called on
// the thread that ran IniciaProxy (so ProxyTh has left its loop; calls keep the
// configuration copy they started with).  Called from anywhere else (the signal
// thread, the service's stop path) the configuration is kept until the process
// ends.  Does not end the process.
void xEndProxy();

// Reads a no-trace file into `g_IpsSinTraza` (emptied first), journalling each entry
// and each refusal.  A missing file leaves the list empty.  IniciaProxy calls it
// with "ipnotraza.cfg".
void LeerIpsSinTraza(const char* fichero);

// The first bytes of "syslog.cfg" (at most kMaxTextoSyslog), as text: the collector
// the syslog copy goes to.  False when the file cannot be opened.
bool LeeServidorSyslog(char (&servidor)[kMaxTextoSyslog + 1]);

// Caps g_nIpsPermitidas at the table's size, journalling what was dropped; the
// reader counts every entry of the file.  At start-up and after every reload.
void LimitaIpsPermitidas();

// Signals.  The stop signals SIGINT and SIGTERM, SIGHUP and SIGUSR1 are blocked in
// the calling thread (every thread started after it inherits the mask) and taken by
// one thread of the process that waits for them: a stop signal runs `handler` with
// the number (the journal, syslog and locks it uses are not safe inside an
// asynchronous handler); SIGHUP reads the configuration again (RecargaCfg,
// gateway/recarga.h); SIGUSR1 opens the level log, the syslog copy and the journal
// again by their names, after a rotation renamed them.  The fault
// signals SIGFPE, SIGILL, SIGABRT and SIGSEGV get a handler of their own that uses
// only async-signal-safe calls: it writes the stop text with the number to stderr
// and ends the process with the number as exit status.  May be called again: the
// waiting thread is started once and runs the latest `handler`.
void InstalaSenales(void (*handler)(int));

// The stop handler IniciaProxy installs: journals the signal, ends the calls
// (DetienePasarela, gateway/proxy.h: each host told why), calls xEndProxy and
// ends the process with the signal's number as exit status.
void SenalRecibida(int sig);

// In the service build SIGTERM is the service manager's STOP, which must end in a
// clean stop with its status reported, not in the stop handler's exit.  A function
// set here (before IniciaProxy, so that no SIGTERM can slip past it) takes SIGTERM
// in place of the handler, on the signal thread; SIGINT keeps the handler.  Null,
// the default, leaves SIGTERM to the handler as in the console program.
void DesviaSenalTerminacion(void (*desvio)());

// Starts a thread running entrada(arg) and stores it in *hilo, which must not hold
// a running thread already.  1 when started, 0 otherwise.  The caller detaches or
// joins it.
int LanzaThread(std::thread* hilo, void (*entrada)(void*), void* arg);

// A semaphore of initial count 0 and maximum count 1.  A post beyond the maximum
// fails (0) instead of counting twice, so a second post can never let two waits
// through.  A post wakes the waiter while holding the lock, so the waiter may
// close the semaphore as soon as its wait returns.
struct Semaforo {
  std::mutex mtx;
  std::condition_variable cv;
  int cuenta = 0;
};
// 1 when made (*s points at it), 0 otherwise.
int SemaforoCrea(Semaforo** s);
// Waits without time limit for a post; 1, or 0 when there is no semaphore.
int SemaforoEspera(Semaforo* s);
// Adds one; 1 on success, 0 when the count is already at its maximum.
int SemaforoPublica(Semaforo* s);
// Releases it; no thread may be waiting on it.
void SemaforoCierra(Semaforo* s);
