// Test support: free ports and loopback sockets, every wait bounded by a deadline.
// No GoogleTest here: the benchmark builds on it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/support/ficheros.h"

namespace prueba {

// Where a port is looked at.
enum class Alcance {
  kLoopback,  // 127.0.0.1, where the tests' listeners and the gateway's bind
  kTodas,     // every local address, where libmensa's queues bind
};

// A TCP port that was free a moment ago (bound, then closed), below the range the
// system picks local ports of outgoing connections from.
uint16_t PuertoLibre(Alcance alcance = Alcance::kLoopback);

// True when `puerto` can be bound right now.
bool PuertoLibreEs(uint16_t puerto, Alcance alcance = Alcance::kLoopback);

// A listening socket on 127.0.0.1, or on the local address `direccion` (port 0:
// chosen by the system); *puerto gets it.  -1 when it cannot be made.
int Escucha(uint16_t* puerto, uint16_t pedido = 0, const std::string& direccion = "");

// How a test's connection is made; the defaults are the system's.
struct ComoConectar {
  std::string origen = "";  // the local address to connect from (127.0.0.0/8 all works)
  int bufRecepcion = 0;  // the receive buffer, fixed before connecting so that the
                         // window offered stays that small
  int fdMinimo = 0;      // the descriptor is moved to this number or above (Linux)
};

// Two connected sockets of this process (a Unix socket pair on Linux, a loopback TCP
// connection on Windows); false when they cannot be made.
bool ParSockets(int s[2]);

// True while `fd` is an open socket of this process.
bool SocketAbierto(int fd);

// Connects to 127.0.0.1:puerto; -1 when refused.
int Conecta(uint16_t puerto, const ComoConectar& como = {});

// Connects, retrying until the deadline (a program that has just started).
int ConectaCuando(uint16_t puerto, Plazo plazo = 10s);

// Accepts one connection within the deadline; -1 otherwise.
int Acepta(int escucha, Plazo plazo = 10s);

// Sends all bytes; false when the connection failed.
bool EnviaTodo(int fd, const std::string& datos);

// Reads exactly n bytes within the deadline; returns what arrived (shorter when the
// peer closed or the deadline passed).
std::string RecibeN(int fd, std::size_t n, Plazo plazo = 10s);

// Reads until the peer closes or the deadline passes.
std::string RecibeHastaCierre(int fd, Plazo plazo = 10s);

// True when the peer closes (or resets) within the deadline without sending more.
bool CerradoPorPar(int fd, Plazo plazo = 10s);

// True when the peer ends the connection (close or reset) within the deadline;
// whatever it sends before is read and dropped.
bool EsperaCierre(int fd, Plazo plazo = 10s);

}  // namespace prueba
