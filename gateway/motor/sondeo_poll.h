// What the level-triggered back end (gateway/motor/sondeo_poll.cpp) takes from its
// platform, in the platform's file (sondeo_linux.cpp, sondeo_win.cpp): the wait over
// an array of poll entries and the translation between the loop's terms and the
// system's bits.  The entries are `struct pollfd` on both platforms: <poll.h>'s on
// Linux, WSAPOLLFD from <winsock2.h> on Windows (with a SOCKET for its descriptor).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

#include <cstddef>

#include "gateway/motor/bucle.h"

namespace sondeo_poll {

// The system's handle in an entry; an entry whose handle is kApagado is skipped by the
// wait (and reports nothing).
using Manija = decltype(pollfd::fd);
inline const Manija kApagado = static_cast<Manija>(-1);

// Waits on `n` entries at most `plazoMs` (-1: no limit): the number of entries with
// something to report, 0 on time-out, -1 with errno set when the wait failed (EINTR:
// nothing happened, wait again).
int Sondea(pollfd* entradas, std::size_t n, int plazoMs);

// The events to ask the system for, for what a source wants (never kNada: such an
// entry is skipped).  kCierre alone must still get the peer's close reported: poll()'s
// POLLRDHUP on Linux; WSAPoll reports a hang-up whatever was asked.
short Eventos(Bucle::Interes interes);

// What the system reported, in the loop's terms.  Where a peer's close may show as a
// hang-up alone (WSAPoll), that hang-up is the end of the peer's stream: readable and
// closed (kLegible | kCerrado), for a reader to take the end of the stream, and not
// a hang-up both ways.
Bucle::Listo Listo(short revents);

}  // namespace sondeo_poll
