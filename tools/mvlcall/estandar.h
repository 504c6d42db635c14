// Standard input and output as the operator tools relay them to a call.  One source
// per system: estandar.cpp (Linux), where standard input is waited on as it is, beside
// the call's socket; estandar_win.cpp (Windows), whose socket wait takes sockets only,
// so a thread reads standard input and hands its bytes to the relay through a
// loopback socket pair.  Both streams carry the call's bytes unchanged.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "common/sockets/red.h"

namespace extremo {

// Standard input, readable through what sockets::Espera waits on.  Standard input
// and output pass bytes unchanged from the moment it is made (Windows' C library
// would turn line ends otherwise).  One per process.
class EntradaEstandar {
 public:
  EntradaEstandar();
  ~EntradaEstandar();
  EntradaEstandar(const EntradaEstandar&) = delete;
  EntradaEstandar& operator=(const EntradaEstandar&) = delete;

  // What the relay waits on: readable when bytes of standard input, or its end, have
  // come.  kSinSocket when it could not be set up (then error() says why).
  SocketFd fd() const { return fd_; }
  int error() const { return error_; }

  // One read of what is there: the number of bytes, 0 at the end of standard input,
  // -1 when it failed.
  ssize_t Lee(void* buf, std::size_t n);

 private:
  SocketFd fd_ = kSinSocket;
  int error_ = 0;
};

// One write of up to `n` bytes to standard output: the bytes written (possibly
// fewer), or -1 when it failed (its reader went away, say).
ssize_t EscribeSalida(const void* p, std::size_t n);

}  // namespace extremo
