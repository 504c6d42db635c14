// Thread start and the hand-off semaphore of the accept loop.
#include <new>
#include <system_error>

#include "gateway/inicio.h"

int LanzaThread(std::thread* hilo, void (*entrada)(void*), void* arg) {
  // Replacing a running thread's handle would end the process.
  if (hilo == nullptr || entrada == nullptr || hilo->joinable()) return 0;
  try {
    *hilo = std::thread(entrada, arg);
  } catch (const std::system_error&) {
    return 0;
  }
  return 1;
}

int SemaforoCrea(Semaforo** s) {
  if (s == nullptr) return 0;
  *s = new (std::nothrow) Semaforo;
  return *s != nullptr ? 1 : 0;
}

int SemaforoEspera(Semaforo* s) {
  if (s == nullptr) return 0;
  std::unique_lock<std::mutex> lock(s->mtx);
  s->cv.wait(lock, [s] { return s->cuenta > 0; });
  --s->cuenta;
  return 1;
}

int SemaforoPublica(Semaforo* s) {
  if (s == nullptr) return 0;
  std::lock_guard<std::mutex> lock(s->mtx);
  if (s->cuenta >= 1) return 0;
  ++s->cuenta;
  // Under the lock: the waiter cannot return, and close the semaphore, before
  // this call is done with it.
  s->cv.notify_one();
  return 1;
}

void SemaforoCierra(Semaforo* s) { delete s; }
