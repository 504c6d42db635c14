// The resolver pool: a few threads that make the system resolver's blocking look-ups
// (reverse names, host names of routes and of hosts' requests) so that no event loop
// ever waits on one.  The system resolver is used as it is, so /etc/hosts and
// nsswitch keep working.  A look-up runs as a job; the job posts its answer back to
// the loop that asked, and the call waits for it in a state of its own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class Resolutor {
 public:
  // Starts `hilos` threads at once: the count never follows the load.
  explicit Resolutor(std::size_t hilos);
  ~Resolutor();
  Resolutor(const Resolutor&) = delete;
  Resolutor& operator=(const Resolutor&) = delete;

  // Runs `trabajo` on a pool thread.  Jobs start in the order they were asked.
  void Pide(std::function<void()> trabajo);

  std::size_t Hilos() const { return hilos_.size(); }

 private:
  void Atiende();

  std::mutex mtx_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> trabajos_;  // guarded by mtx_
  bool fin_ = false;                             // guarded by mtx_
  std::vector<std::thread> hilos_;
};
