// Standard input and output on Windows.  WSAPoll waits on sockets only, and standard
// input may be a console, a pipe or a file: a thread of its own reads it and passes
// every byte, then the end, through one side of a loopback socket pair; the relay
// waits on and reads the other side as it would a socket.
#include "tools/mvlcall/estandar.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>
#include <vector>

#include "common/sockets/sockets.h"

namespace extremo {

namespace {

constexpr unsigned kLargoLectura = 64 * 1024;

// Owns the writing side: closing it is how the relay learns that standard input
// ended.  A read that never ends (a console nobody types in) keeps the thread until
// the process ends; a relay gone first makes its next send fail, and it ends.
void LeeEntrada(SocketFd escritura) {
  std::vector<char> buf(kLargoLectura);
  for (;;) {
    const int n = _read(0, buf.data(), kLargoLectura);
    if (n <= 0) break;
    if (sockets::EnviaTodo(escritura, buf.data(), static_cast<std::size_t>(n)).valor != n) break;
  }
  shutdown(escritura, SHUT_WR);
  sockets::Cierra(escritura);
}

}  // namespace

EntradaEstandar::EntradaEstandar() {
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
  SocketFd par[2];
  error_ = sockets::Par(par);
  if (error_ != 0) return;
  try {
    std::thread(LeeEntrada, par[1]).detach();
  } catch (const std::system_error& e) {
    sockets::Cierra(par[0]);
    sockets::Cierra(par[1]);
    error_ = e.code().value();
    return;
  }
  fd_ = par[0];
}

EntradaEstandar::~EntradaEstandar() { sockets::Cierra(fd_); }

ssize_t EntradaEstandar::Lee(void* buf, std::size_t n) { return sockets::Recibe(fd_, buf, n).valor; }

ssize_t EscribeSalida(const void* p, std::size_t n) {
  const unsigned trozo = n > kLargoLectura ? kLargoLectura : static_cast<unsigned>(n);
  for (;;) {
    const int r = _write(1, p, trozo);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

}  // namespace extremo
