// A back end of the event loop: the system's readiness wait behind five operations
// (watch, hand over, change interest, forget, wait) and a wake-up other threads can
// ring.  Each back end is one file; the loop (gateway/motor/bucle.h) holds the
// deadlines, the queue and the order of a round, and speaks to its back end only
// through this interface.  Loop thread only, but for Despierta.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "gateway/motor/bucle.h"

class Sondeo {
 public:
  using Suceso = Bucle::Suceso;

  virtual ~Sondeo() = default;

  // The system's set and the wake-up; false (errno set) when they cannot be made.
  virtual bool Crea() = 0;
  // True when readiness is reported as a level, in every wait while it lasts, for
  // what was asked only; false when each change is reported once, whatever was asked.
  virtual bool PorNivel() const = 0;

  virtual bool Vigila(int fd, Bucle::Interes interes, Bucle::Fuente* f, Bucle::Disparo disparo) = 0;
  virtual bool Traspasa(int fd, Bucle::Interes interes, Bucle::Fuente* f, Bucle::Disparo disparo) = 0;
  virtual void Interesa(int fd, Bucle::Interes interes) = 0;
  virtual void Olvida(int fd) = 0;
  // Ends the watch and closes the descriptor.
  virtual void Cierra(int fd) = 0;

  // Waits at most `plazoMs` (-1: no limit) and appends to `sucesos` what is ready.  A
  // wake-up from another thread sets *despierto (and is consumed: the next one
  // wakes the next wait).  0, or -1 with errno set when the wait failed (EINTR:
  // nothing happened, wait again).
  virtual int Espera(int plazoMs, std::vector<Suceso>& sucesos, bool* despierto) = 0;
  // Any thread: wakes the current or the next wait.
  virtual void Despierta() = 0;
};

// The wake-up of a loop's wait: a descriptor the wait watches for reading, which any
// thread can make readable.  The platform's file holds it: an eventfd on Linux, a
// loopback socket pair on Windows (sockets: hence a handle's width).
class Despertador {
 public:
  Despertador() = default;
  ~Despertador();
  Despertador(const Despertador&) = delete;
  Despertador& operator=(const Despertador&) = delete;

  // False (errno set) when it cannot be made.
  bool Crea();
  std::intptr_t Descriptor() const { return lectura_; }
  // Any thread.  Wake-ups rung before the wait consumes one count as one.
  void Avisa();
  // Loop thread, once the wait reported it readable.
  void Consume();

 private:
  std::intptr_t lectura_ = -1;
  std::intptr_t escritura_ = -1;  // the same descriptor where one does both
};

// The back ends (the platform's file picks among those it has):
//  - epoll (gateway/motor/sondeo_epoll.cpp, Linux): edge-triggered for sources of
//    kFlanco, which it watches for everything at once; level-triggered, for what
//    they ask, for those of kNivel; and for those of kCompartido, waking one of the
//    loops that wait on the descriptor (EPOLLEXCLUSIVE).
//  - poll (gateway/motor/sondeo_poll.cpp): level-triggered, for what each source asks;
//    its wait is the platform's (gateway/motor/sondeo_poll.h).
std::unique_ptr<Sondeo> NuevoSondeo(TipoSondeo tipo);
std::unique_ptr<Sondeo> NuevoSondeoEpoll();
std::unique_ptr<Sondeo> NuevoSondeoPoll();
