// Start-up, settings and shutdown of the gateway, shared by the console program and
// the service, and the small thread and semaphore wrappers of the accept loop.
#pragma once

#include <semaphore>
#include <thread>

// Prepares the gateway: syslog, level log (to `rutaLog`, or stderr when null),
// banner, journal rotation, signals, configuration, allowed hosts, no-trace list,
// socket layer.  1 when the gateway may run, 0 after a journalled failure.
int IniciaProxy(const char* rutaLog);

// End routine: log, syslog stop message, syslog close, running configuration freed
// (only once no thread can read it any more).  Does not end the process.
void xEndProxy();

// True when `ip` is not on the no-trace list (its new connections are journalled).
bool IpConTraza(const char* ip);

// Signal handling: `handler` runs for SIGFPE, SIGILL, SIGINT, SIGABRT, SIGSEGV, SIGTERM.
void InstalaSenales(void (*handler)(int));
void SenalRecibida(int sig);

// Starts a detached-capable thread running entry(arg); stores it in *hilo.  1/0.
int LanzaThread(std::thread* hilo, void (*entrada)(void*), void* arg);

// A semaphore of initial count 0 and maximum 1.
struct Semaforo {
  std::binary_semaphore sem{0};
};
int SemaforoCrea(Semaforo** s);
int SemaforoEspera(Semaforo* s);
int SemaforoPublica(Semaforo* s);
void SemaforoCierra(Semaforo* s);
