// The journal group of one loop round.  A call that journals and then does something
// a peer sees (sends a record, closes) hands its lines here with what it does next.
// At the end of the round every line the loop's calls gathered goes to the journal in
// one group, and only then does each call go on, in the order they came.  So a call
// still acts only once its lines are in the file, and a busy loop pays one journal
// group a round instead of one for each call.  Loop thread only.
#pragma once

#include <functional>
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

  // Queues `lineas` for this round's group and `sigue` (may be empty) to run once they
  // are written, after whatever was queued before it.
  void Anota(Lineas lineas, std::function<void()> sigue);

  // Writes what is gathered, then lets the calls go on.  What they queue meanwhile
  // goes to the next round's group.  The loop runs it at the end of a round; whoever
  // stops a loop runs it until Vacia().
  void Escribe();
  bool Vacia() const { return lineas_.empty() && siguen_.empty(); }

  void Reanuda() override { Escribe(); }

 private:
  Bucle& bucle_;
  Lineas lineas_;
  std::vector<std::function<void()>> siguen_;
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
