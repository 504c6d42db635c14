// The socket layer's start and the thin wrappers every module sends and closes with.
#pragma once

#include <cstddef>
#include <sys/types.h>
#include <utility>

// Starts the socket layer once per process (later calls return 0 at once): checks
// that an IPv4 stream socket can be made and makes sure that a peer's close can
// never end the process with SIGPIPE.  0 when usable, -1 after a message on stdout.
int TCP_Init();

namespace sockets {

// Result of a system call with its errno captured at once.
struct Resultado {
  ssize_t valor;
  int err;
};

// Sends all n bytes, going on after short writes, never raising SIGPIPE.  valor is
// the number of bytes sent: n, or fewer when the connection failed (err says why).
Resultado EnviaTodo(int fd, const void* buf, size_t n);

// One recv(), retried on EINTR.
Resultado Recibe(int fd, void* buf, size_t n);

// Closes when fd >= 0; errors are of no use to the caller.
void Cierra(int fd);

// Gives up a TCP connection that its owner (a library that reads it) still holds and
// will close: a wait on it finds it ended at once, and its close then resets it, so
// nothing the kernel still holds for a peer that does not read is kept for it.
void Desecha(int fd);

}  // namespace sockets

// Owns one descriptor and closes it on destruction.  Move-only: a leaked descriptor
// in a gateway with 500 calls is an outage.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { sockets::Cierra(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      sockets::Cierra(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int fd() const { return fd_; }
  bool valido() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int suelta() { return std::exchange(fd_, -1); }
  void cierra() { sockets::Cierra(std::exchange(fd_, -1)); }

 private:
  int fd_ = -1;
};
