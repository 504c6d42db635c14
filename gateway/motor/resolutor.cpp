/*
 * Pide appends a job under the mutex and wakes one thread. Each thread takes jobs from the front
 * and runs them outside the lock, and the destructor sets the end flag and joins all threads.
 */
#include "gateway/motor/resolutor.h"

Resolutor::Resolutor(std::size_t hilos) {
  hilos_.reserve(hilos);
  for (std::size_t i = 0; i < hilos; ++i) hilos_.emplace_back([this] { Atiende(); });
}

Resolutor::~Resolutor() {
  {
    std::lock_guard<std::mutex> lock(mtx_);
    fin_ = true;
  }
  cv_.notify_all();
  for (std::thread& h : hilos_) h.join();
}

void Resolutor::Pide(std::function<void()> trabajo) {
  {
    std::lock_guard<std::mutex> lock(mtx_);
    trabajos_.push_back(std::move(trabajo));
  }
  cv_.notify_one();
}

void Resolutor::Atiende() {
  for (;;) {
    std::function<void()> trabajo;
    {
      std::unique_lock<std::mutex> lock(mtx_);
      cv_.wait(lock, [this] { return fin_ || !trabajos_.empty(); });
      // Jobs still queued when the end is asked are run first; a thread leaves only once the queue
      // is empty.
      if (trabajos_.empty()) return;
      trabajo = std::move(trabajos_.front());
      trabajos_.pop_front();
    }
    trabajo();
  }
}
