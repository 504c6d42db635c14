// The socket calls of the event loops: none of them waits, whatever the socket's own
// mode, and a peer that went away never raises SIGPIPE.  Each answers with its result
// and the error captured at once, as the other wrappers do (EAGAIN: nothing now, the
// loop says when to try again); EINTR is retried inside.  Also the descriptors the
// accept side keeps for itself.
#pragma once

#include <cstddef>

#include "common/sockets/red.h"
#include "common/sockets/sockets.h"

namespace sockets {

// A non-blocking IPv4 stream socket, closed on exec: valor is its descriptor.
Resultado NuevoSocket();

// Starts connecting `fd` to `dir`.  valor 0 when the connect is under way or done
// already (the socket's writability tells which way it ended), -1 when it failed at
// once.
Resultado EmpiezaConexion(int fd, const sockaddr_in& dir);

// One send of up to `n` bytes: valor what went (possibly fewer), or -1.
// One receive of up to `n` bytes: valor what came, 0 at the end of the peer's stream,
// or -1.  Neither waits whatever the socket's mode.  Linux: MSG_DONTWAIT.  Windows,
// which has no such flag: only when a wait of no time finds the socket ready, so a
// blocking socket blocks only when another thread takes the room or the data between
// the two (a send of more than the room there is may then wait for the peer).
Resultado EnviaSinEspera(int fd, const void* buf, size_t n);
Resultado RecibeSinEspera(int fd, void* buf, size_t n);

// Bytes that must not travel alone: a record the peer reads together with what
// follows it, the release record that a close follows.  Sent as EnviaSinEspera does,
// but the system may hold them until the next send, Empuja or CierraEnvio, so that
// they share a packet (and the peer one wake-up) with what comes next.  Only Linux
// holds them (MSG_MORE); kRetieneEnvios says so.
Resultado EnviaConMas(int fd, const void* buf, size_t n);
#ifdef _WIN32
inline constexpr bool kRetieneEnvios = false;
#else
inline constexpr bool kRetieneEnvios = true;
#endif
// Sends now whatever EnviaConMas left held (Linux: TCP_CORK cleared, which pushes
// the pending bytes whatever Nagle says of later ones).
Resultado Empuja(int fd);
// The end of what the gateway sends on `fd`: held bytes go out with the FIN in one
// packet, and a close that follows (even one that resets a connection with unread
// bytes) cannot take them back.
Resultado CierraEnvio(int fd);

// As RecibeSinEspera, but the bytes stay in the socket: the next receive gets them
// again.
Resultado MiraSinEspera(int fd, void* buf, size_t n);

// Bytes received and not read yet.
Resultado PorLeer(int fd);

// The error pending on `fd` (a failed connect's, a reset's), taken off the socket:
// valor the error (0: none), or -1 when it could not be asked.
Resultado ErrorPendiente(int fd);

// Takes one caller off the listener `escucha`: valor the new socket (non-blocking,
// closed on exec), or -1 (EAGAIN: nobody waiting).  The caller's address goes to
// *dir when it is IPv4 (otherwise dir->sin_family is not AF_INET).
Resultado Acepta(int escucha, sockaddr_in* dir);

// accept() failures that a busy gateway meets in normal work (the caller gave up,
// a signal, the process or system ran out of something) as opposed to a misuse of
// the call, which deserves its cause in the log.
bool FalloAceptaHabitual(int err);

// The socket `nuevo` takes the place of `fd`, which is closed.  valor is the handle
// that now names it: on Linux `fd` itself, so that whoever kept that number keeps a
// good one (when that cannot be done, err set, valor is still `fd`, on the old
// socket); on Windows, whose handles cannot be given a number, `nuevo`.
Resultado Sustituye(int fd, int nuevo);

// A descriptor held in reserve for the accept side (Linux; Windows has no descriptor
// table to run out of, and these do nothing there).  When the process runs out of
// descriptors, accept() fails and the caller stays in the backlog, keeping the
// listener ready and the loop spinning; giving the reserve up lets the accept side
// take that caller off and close it.  One reserve for the process, which any loop's
// accept side may use.
void TomaReserva();
// Out of descriptors: gives up the reserve to take the next caller off `escucha` and
// close it at once, then takes the reserve again.  False when there was none.
bool DescartaConReserva(int escucha);

// Raises the soft limit of open descriptors as far as the hard one allows.  valor -1
// (err set) when the system refused; 0 otherwise, raised or already there.
Resultado AmpliaLimiteDescriptores();

}  // namespace sockets
