// A lock for process-wide state that must outlive every thread: made at compile
// time (constinit) and never torn down at exit, so that a thread still working while
// the process exits never finds it destroyed.  std::mutex is that on Linux; with
// MinGW-w64's threads it is neither, so Windows takes an SRW lock, which is.
// BasicLockable: for std::lock_guard and std::unique_lock.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <mutex>
#endif

namespace mvl {

#ifdef _WIN32
class CerrojoEstatico {
 public:
  constexpr CerrojoEstatico() = default;
  CerrojoEstatico(const CerrojoEstatico&) = delete;
  CerrojoEstatico& operator=(const CerrojoEstatico&) = delete;
  void lock() { AcquireSRWLockExclusive(&srw_); }
  void unlock() { ReleaseSRWLockExclusive(&srw_); }

 private:
  SRWLOCK srw_ = SRWLOCK_INIT;
};
#else
using CerrojoEstatico = std::mutex;
#endif

}  // namespace mvl
