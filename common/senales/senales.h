// Signals the way every program of the system takes them.  The journal, syslog and
// locks are not safe inside an asynchronous handler, so the stop signals are taken by
// a thread of the process that waits for them (sigwait) and may then do anything;
// the fault signals get a handler that only writes a line and ends the process.
#pragma once

#include <csignal>
#include <string>

namespace mvl::senales {

// Blocks `senales` in the calling thread (every thread started after it inherits the
// mask: call it before starting any) and starts one thread that waits for them and
// runs `atiende` with each one it takes, one at a time, for as long as the process
// lives.  When that thread cannot start, the signals are unblocked again, so that they
// still end the process, and the reason is returned; empty on success.
std::string EsperaEnHilo(const sigset_t& senales, void (*atiende)(int));

// The body of a fault handler: writes `antes`, the signal's number and `despues` to
// `fd`, and ends the process with the number as its exit status.  Only
// async-signal-safe calls.
[[noreturn]] void SalePorFallo(int fd, int sig, const char* antes, const char* despues);

}  // namespace mvl::senales
