// The journal group of one loop round.  A call that journals and then does something
// a peer sees (sends a record, closes) hands its lines here with what it does next.
// At the end of the round every line the loop's calls gathered goes to the journal in
// one group, and only then does each call go on, in the order they came.  So a call
// still acts only once its lines are in the file, and a busy loop pays one journal
// group a round instead of one for each call.  When another thread is writing the
// journal at that moment the group is left to it and the loop goes on with its other
// calls; the group's calls go on once it is written, through the loop's queue, and
// what they gather meanwhile makes the next group.  Loop thread only, but for the
// word that a group is written.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/alarma/clavelog.h"
#include "gateway/motor/bucle.h"

class Anotaciones final : public Bucle::Reanudable {
 public:
  // One line and the key it is filed under (none: a line of no call).
  struct Linea {
    bool conClave = false;
    ClaveLog clave{};
    std::string texto;
  };
  using Lineas = std::vector<Linea>;

  explicit Anotaciones(Bucle& bucle) : bucle_(bucle) {}
  // Waits for the word on a group in flight, which the writing thread gives here.
  ~Anotaciones();
  Anotaciones(const Anotaciones&) = delete;
  Anotaciones& operator=(const Anotaciones&) = delete;

  // Queues `lineas` for this round's group and `sigue` (may be empty) to run once they
  // are written, after whatever was queued before it.
  void Anota(Lineas lineas, std::function<void()> sigue);

  // Sends what is gathered to the journal, and lets its calls go on once it is
  // written: at once, or when the thread that writes it says so.  What they queue
  // meanwhile goes to the next group.  The loop runs it at the end of a round.
  void Escribe();
  // Writes everything gathered and waits for it, a group left to another thread
  // included: whoever stops a loop, once it no longer runs.
  void Vuelca();
  bool Vacia() const { return lineas_.empty() && siguen_.empty() && !enVuelo_; }

  void Reanuda() override { Escribe(); }

 private:
  // The group in flight is written (the writing thread queues this only then): its
  // calls go on, and what gathered meanwhile goes out at the end of the round.
  void Vuelve();
  // Until the writing thread has said the group in flight is written.
  void EsperaAviso();

  Bucle& bucle_;
  Lineas lineas_;
  std::vector<std::function<void()>> siguen_;
  // A group another thread is writing, and what waits on it.
  bool enVuelo_ = false;
  std::vector<std::function<void()>> siguenEnVuelo_;
  // Set by the writing thread once that group is written and the loop told so (it
  // touches nothing here any more).
  std::mutex mtx_;
  std::condition_variable cv_;
  bool avisado_ = false;
};

// Whoever takes the journal lines of a helper that acts for a call (its connects): the
// call.  A line handed over goes out with the call's own, in order, before the call
// next does something a peer sees; a helper that is about to do such a thing itself
// (try the next host after a failed one) goes on only once its lines are written.
class Anotador {
 public:
  virtual void Anota(const ClaveLog* clave, const char* texto) = 0;
  // Runs `sigue` once every line handed over so far is written: at once when none waits.
  virtual void TrasLineas(std::function<void()> sigue) = 0;

 protected:
  ~Anotador() = default;
};
