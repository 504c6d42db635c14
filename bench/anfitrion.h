// The site's host as the benchmark plays it: an epoll server on 127.0.0.1 that takes
// the gateway's encapsulated record or a bare header, greets, moves the announced
// bytes the way the header says (by turns, both ways at once, or echoed), checks
// every byte it reads, and checks how the call ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "common/sockets/sockets.h"

namespace banco {

// What the host saw, for the report and for the benchmark's own checks.
struct CuentasAnfitrion {
  std::atomic<uint64_t> conexiones{0};
  std::atomic<uint64_t> conEncapsulado{0};   // began with the gateway's 112-byte record
  std::atomic<uint64_t> completas{0};        // echoed everything and ended as expected
  std::atomic<uint64_t> liberacion5{0};      // of those, ended by the gateway's release 5
  std::atomic<uint64_t> cortadas{0};         // the call ended before its bytes were echoed
  std::atomic<uint64_t> invalidas{0};        // a bad record, header or ending
  std::atomic<uint64_t> vacias{0};           // closed before sending anything
};

class Anfitrion {
 public:
  // Listens at once; `hilos` epoll threads share the connections.
  explicit Anfitrion(int hilos = 1);
  ~Anfitrion();
  Anfitrion(const Anfitrion&) = delete;
  Anfitrion& operator=(const Anfitrion&) = delete;

  uint16_t puerto() const { return puerto_; }
  const CuentasAnfitrion& cuentas() const { return cuentas_; }
  // Open connections right now.
  int abiertas() const { return abiertas_.load(); }

 private:
  struct Trabajador;
  void Acepta();

  uint16_t puerto_ = 0;
  Socket escucha_;
  std::atomic<bool> fin_{false};
  std::atomic<int> abiertas_{0};
  CuentasAnfitrion cuentas_;
  std::vector<std::unique_ptr<Trabajador>> trabajadores_;
  std::thread aceptador_;
};

}  // namespace banco
