// Signals the way every program of the system takes them.  The journal, syslog and
// locks are not safe inside an asynchronous handler, so the stop signals are taken by
// a thread of the process that waits for them and may then do anything; the fault
// signals get a handler that only writes a line and ends the process.
//
// Numbers are each system's own (SIGABRT is 6 on Linux, 22 on Windows).  Windows has
// no stop signals from outside: there the console's events stand for them (Ctrl-C is
// SIGINT; Ctrl-Break is the reload signal; the console closed, log-off and shut-down
// are SIGTERM), and faults arrive as structured exceptions, which an unhandled-
// exception filter turns into their signals.
#pragma once

#include <csignal>
#include <functional>
#include <initializer_list>
#include <string>

namespace mvl::senales {

// The operator's "read the configuration again" and "open the logs again": SIGHUP
// and SIGUSR1 on Linux.  Windows has neither: there the reload is SIGBREAK (Ctrl-Break
// in the program's console), and both come from a named event of the process
// (NombreEvento) that any program of the session may set; the reopen's number is
// SIGUSR1's on Linux, which no Windows signal has.
#ifdef _WIN32
inline constexpr int kSenalRecarga = SIGBREAK;
inline constexpr int kSenalReabre = 10;
#else
inline constexpr int kSenalRecarga = SIGHUP;
inline constexpr int kSenalReabre = SIGUSR1;
#endif

// The name of the event that asks the process `pid` for kSenalRecarga or
// kSenalReabre on Windows ("MorvalePX.Recarga.<pid>", "MorvalePX.Reabre.<pid>").
inline std::string NombreEvento(int sig, unsigned long pid) {
  return std::string(sig == kSenalRecarga ? "MorvalePX.Recarga." : "MorvalePX.Reabre.") + std::to_string(pid);
}

// Blocks `senales` in the calling thread (every thread started after it inherits the
// mask: call it before starting any), so that none takes them with its default
// action before the waiting thread is there.  Windows delivers none to threads:
// nothing to block.
void Bloquea(std::initializer_list<int> senales);

// Blocks `senales` and starts one thread that waits for them and runs `atiende` with
// each one it takes, one at a time, for as long as the process lives.  When that
// thread cannot start, the signals are unblocked again, so that they still end the
// process, and the reason is returned; empty on success.  On Windows the console's
// events come on a thread of the system's, and kSenalRecarga and kSenalReabre also
// on a thread that waits for the process's named event of each.
std::string EsperaEnHilo(std::initializer_list<int> senales, void (*atiende)(int));

// Starts `cuerpo` on a detached thread that no signal is ever delivered to (on Linux
// every signal is blocked in it): a library's thread, started at any time, must not
// take a signal the program waits for on a thread of its own.  False when it cannot
// start.
bool LanzaSinSenales(std::function<void()> cuerpo);

// Has a child made by fork() run `hijo` (and the parent `padre`) right after the
// fork, and `antes` run right before it (pthread_atfork).  Windows has no fork:
// there is nothing to attend to.  False when they could not be registered.
bool AtiendeFork(void (*antes)(), void (*padre)(), void (*hijo)());

// Has the fault signals among `senales` (SIGSEGV, SIGILL, SIGFPE, SIGABRT) call
// `manejador` with their number, which must only make async-signal-safe calls (as
// SalePorFallo does).  On Windows an unhandled-exception filter also turns an
// access violation into SIGSEGV, an illegal instruction into SIGILL and an
// arithmetic fault into SIGFPE.
void InstalaFallos(std::initializer_list<int> senales, void (*manejador)(int));

// The body of a fault handler: writes `antes`, the signal's number and `despues` to
// `fd`, and ends the process with the number as its exit status.  Only
// async-signal-safe calls.
[[noreturn]] void SalePorFallo(int fd, int sig, const char* antes, const char* despues);

}  // namespace mvl::senales
