// The peer's side of an IPC queue connection: what a process that connects to a
// queue (a console, or the log server waking its own loop) writes and reads.
//
// The frame is the library's (libmensa/trama.h), written towards the queue and read
// from it: the prefix of what a peer writes counts itself, the prefix of what it
// reads does not.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace bitasrv::par {

// A frame as a peer sends it.
std::string CodificaTrama(int msgId, int32_t type, int32_t instance, const void* datos, std::size_t n);

struct Trama {
  int msgId = 0;  // low 16 bits
  int32_t type = 0;
  int32_t instance = 0;
  std::string carga;
};

enum class Lectura {
  Hecha,
  Cerrada,    // the queue closed the connection (or reset it)
  Plazo,      // nothing whole within the deadline
  Invalida,   // a length prefix no queue writes: the connection is of no further use
};

// Reads the next frame the queue wrote, within `plazo`.
Lectura LeeTrama(int fd, Trama& t, std::chrono::milliseconds plazo);

// Sends all of `datos`; false when the connection failed.
bool Envia(int fd, const std::string& datos);

// A TCP connection to host:puerto (a dotted IPv4 address or a name); -1 after
// setting the socket error (sockets::UltimoError; a resolver error in
// *errorResolucion when given).
int ConectaCola(const std::string& host, uint16_t puerto, int* errorResolucion = nullptr);

}  // namespace bitasrv::par
