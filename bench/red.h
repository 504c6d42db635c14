// Loopback sockets for the load generator and the fault soak: every wait has a
// deadline, every server listens on 127.0.0.1 only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/sockets/sockets.h"

namespace banco {

using Reloj = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A listening socket on 127.0.0.1; *puerto gets the port.  `pedido` 0: the system
// chooses.  Invalid Socket on failure.
Socket EscuchaLocal(uint16_t* puerto, uint16_t pedido = 0);

// A port on 127.0.0.1 that was free a moment ago, taken below the system's range of
// ephemeral ports so that no outgoing connection of a running benchmark can take it
// between the check and the relay's bind.
uint16_t PuertoParaRelevo();

// A port on which nothing listens (bound, never listened, then closed): a host that
// is down.  Taken like PuertoParaRelevo.
uint16_t PuertoCerrado();

// Connects to 127.0.0.1:puerto; invalid Socket (and errno) on failure.
Socket ConectaLocal(uint16_t puerto);

// True while some socket listens on 127.0.0.1:puerto or on every address (read from
// /proc/net/tcp, so checking does not open a call on the relay).
bool Escuchando(uint16_t puerto);

// Sends all of `n` bytes before the deadline; false on failure or time-out.
bool EnviaTodo(int fd, const void* datos, std::size_t n, Reloj::time_point fin);

// Reads exactly n bytes before the deadline: n, or how many arrived before the peer
// closed (or reset) or the deadline passed.  *cerrado tells which (true: closed or
// reset).
std::size_t RecibeN(int fd, void* datos, std::size_t n, Reloj::time_point fin, bool* cerrado = nullptr);

// Reads everything until the peer closes or resets, at most `max` bytes, before the
// deadline.  *cerrado false when the deadline passed first.
std::string RecibeHastaCierre(int fd, std::size_t max, Reloj::time_point fin, bool* cerrado);

// Closes with an RST instead of a FIN (linger on, time 0).
void CierraConReset(Socket& s);

void NoBloqueante(int fd);
void SinRetardo(int fd);  // TCP_NODELAY

}  // namespace banco
