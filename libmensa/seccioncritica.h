// A lock that knows its holder, for the auxiliary lock of the queue API.
//
// The API creates it, deletes it and releases it when a peer of type 'V' is
// closed, but offers no way to take it; a release is therefore only done by the
// thread that holds it, and is a no-op for any other thread (unlocking a mutex
// one does not hold is undefined).  Nothing in the library calls Toma: it is what the
// holder rule is tested with.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace mensa {

class SeccionCritica {
 public:
  void Toma() {
    m_.lock();
    dueno_.store(std::this_thread::get_id());
  }
  // True when the calling thread held it and has released it.
  bool SueltaSiEsMia() {
    if (dueno_.load() != std::this_thread::get_id()) return false;
    dueno_.store(std::thread::id());
    m_.unlock();
    return true;
  }

 private:
  std::mutex m_;
  std::atomic<std::thread::id> dueno_{};
};

}  // namespace mensa
