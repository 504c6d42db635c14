// Every fixed wait of the system, in one place.
//
// The waits the gateway, the services and the IPC library are built around (60 s for
// a partner's first record, 180 one-second steps before a reload, whole minutes
// between two looks at the configuration, ...) are far too long for tests.  The
// environment variable MVL_TIMESCALE, a positive integer, divides every one of them;
// unset (or not a positive integer) it is 1.  It is a test and diagnostic setting:
// a site never sets it.
#pragma once

#include <chrono>

namespace mvl::tiempos {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

// Set-up phase: wait for a peer's first record, and for each later piece of it.
inline constexpr milliseconds kEsperaDatos = 60s;
// Unit of TCHECK_CFG (the configuration watcher counts whole minutes).
inline constexpr milliseconds kMinuto = 60s;
// A pending reload waits in steps of this length ...
inline constexpr milliseconds kPasoRecarga = 1s;
// ... at most this many of them for the set-up phases to end.
inline constexpr int kMaxPasosRecarga = 180;
// Service host: pause between two looks at a stopping service ("remove").
inline constexpr milliseconds kPasoParadaServicio = 1s;
// Service host: how long "remove" watches a service that stops before it deletes it
// all the same (a deleted service disappears once it stops).  A limit on a hung
// service: scaled, never below kSueloEsperaServicio.
inline constexpr milliseconds kEsperaParadaEliminar = 60s;
// IPC sockets linger this long on close (SO_LINGER takes whole seconds).
inline constexpr std::chrono::seconds kLingerIpc = 30s;
// IPC queue: a frame a peer has begun must be whole this long after its first byte,
// or the peer is dropped.  Nobody waits for it meanwhile (the other connections are
// served), so the limit can be generous: a peer on the site writes a frame in one or
// two writes, and only a peer that stalls on purpose or has hung gets near it.
inline constexpr milliseconds kRestoTramaIpc = 10s;
// IPC queue: a peer must take each frame sent to it within this time, or it counts
// as a peer that never reads and is dropped.  The sender waits this long at most,
// holding every other peer of a single-threaded server meanwhile; a console that
// reads its answer as it comes never gets near it.
inline constexpr milliseconds kEnvioIpc = 5s;
// IPC queue out of descriptors or memory, where the spare descriptor could not take
// the waiting caller off the backlog: the listener is left out of the waits this
// long, instead of being found ready again at once ...
inline constexpr milliseconds kPausaAceptaIpc = 1s;
// ... and its accept error line is written at most once in this time.
inline constexpr milliseconds kIntervaloErrorAceptaIpc = 10s;
// Syslog client: how long a collector on the local network may take to answer the
// neighbour probe (the kernel gives up after three solicitations a second apart) ...
inline constexpr milliseconds kEsperaArp = 3s;
// ... and how often the neighbour table is looked at meanwhile.
inline constexpr milliseconds kPasoArp = 100ms;

// Service manager: how long a launched service may stay START_PENDING before the
// launcher gives up on it (extended by the wait hints it reports) ...
inline constexpr milliseconds kEsperaArranqueServicio = 30s;
// ... how long a control waits for the service's handler to answer ...
inline constexpr milliseconds kEsperaControlServicio = 30s;
// ... how long the launcher waits for a stopping or pausing service to settle ...
inline constexpr milliseconds kEsperaCambioServicio = 30s;
// ... and how long a dispatcher whose service reported STOPPED lets the service main
// return before the process ends without it.
inline constexpr milliseconds kEsperaFinServicioMain = 30s;
// The four waits above are limits on a service that hangs, not pauses: scaled, they
// never go below this, so that a slow machine is not taken for a hung service.
inline constexpr milliseconds kSueloEsperaServicio = 5s;
// Processes: how long ending a child waits for the system to have ended it.  The end
// is asked at once and comes at once; the bound is for a system that hangs.
inline constexpr milliseconds kEsperaFinProceso = 10s;

// Service manager: a peer on the control socket must send its request within this
// guard; it is never scaled, since a well-behaved peer sends at once.
inline constexpr milliseconds kGuardaPeticionControl = 2s;

// Metrics page: a request must be whole this long after its first byte (a scraper
// sends its few hundred bytes at once; a client that sends them a byte at a time
// holds a connection no longer than this) ...
inline constexpr milliseconds kCabecerasMetricas = 3s;
// ... a connection without a request begun is closed after this long ...
inline constexpr milliseconds kInactividadMetricas = 5s;
// ... an answer must be taken within this long ...
inline constexpr milliseconds kEscrituraMetricas = 5s;
// ... and the page rests this long after a failed wait or accept before it tries again.
inline constexpr milliseconds kPausaMetricas = 1s;

// Relay buffers: how often a loop looks at its spare blocks once it holds more than its
// minimum, giving back to the system those no call took since the last look.  Short
// enough that memory comes back soon after a burst, long enough that a busy loop
// keeps the blocks it keeps using.
inline constexpr milliseconds kMiradaReservaBuferes = 1s;

// Gateway stop: once the calls had their grace (MVL_STOP_SECS), those left end, and
// their last bytes and release records wait at most this long for a receiver ...
inline constexpr milliseconds kVaciadoParada = 2s;
// ... and then their last journal lines, written at the end of their loops' rounds,
// this long at most.
inline constexpr milliseconds kUltimasLineasParada = 1s;

// Log server: after a stop signal, how long its loop may take to finish the request
// it serves and end by itself before the signal thread ends the process.
inline constexpr milliseconds kGraciaParadaBitasrv = 5s;
// Log-server console: how long it waits for each message of an answer.
inline constexpr milliseconds kEsperaRespuestaConsulta = 30s;

// The divisor from MVL_TIMESCALE (read once, then cached).
int Escala();

// `base` divided by the scale; never below 1 ms so that a scaled wait stays a wait.
milliseconds Escalado(milliseconds base);

// Same, as whole milliseconds for APIs that take an int.
int EscaladoMs(milliseconds base);

}  // namespace mvl::tiempos
