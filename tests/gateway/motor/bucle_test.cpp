// The event loop's deadlines: sequences of arming and disarming, from the outside and
// from inside a deadline that fires, against the order the deadlines fire in.
#include "gateway/motor/bucle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// One step on a named deadline: arm it (`ms` from now) or disarm it.
struct Paso {
  enum Tipo { kArma, kDesarma } tipo;
  char quien;
  int ms = 0;
};
Paso Arma(char quien, int ms) { return {Paso::kArma, quien, ms}; }
Paso Desarma(char quien) { return {Paso::kDesarma, quien}; }

// Deadlines named by a letter; each one that fires adds its letter to `orden`, then
// takes the steps set for its firings (the first firing's, the second's, ...).
class Reloj {
 public:
  explicit Reloj(Bucle& b) : b_(b) {}

  struct Plazo final : Bucle::Temporizador {
    Reloj* r = nullptr;
    char quien = 0;
    int veces = 0;
    void Vence() override { r->Vencido(*this); }
  };

  void Haz(const Paso& p) {
    Plazo& t = Uno(p.quien);
    if (p.tipo == Paso::kArma) {
      b_.Arma(&t, std::chrono::milliseconds(p.ms));
    } else {
      b_.Desarma(&t);
    }
  }
  // The steps `quien` takes when it fires for the n-th time (from 1).
  void AlVencer(char quien, int n, std::vector<Paso> pasos) { reacciones_[{quien, n}] = std::move(pasos); }
  const std::string& orden() const { return orden_; }
  bool Armado(char quien) { return Uno(quien).Armado(); }

 private:
  Plazo& Uno(char quien) {
    Plazo& t = plazos_[quien];
    t.r = this;
    t.quien = quien;
    return t;
  }
  void Vencido(Plazo& t) {
    orden_ += t.quien;
    auto it = reacciones_.find({t.quien, ++t.veces});
    if (it == reacciones_.end()) return;
    for (const Paso& p : it->second) Haz(p);
  }

  Bucle& b_;
  std::map<char, Plazo> plazos_;
  std::map<std::pair<char, int>, std::vector<Paso>> reacciones_;
  std::string orden_;
};

// Stops the loop: armed after every other deadline, so it fires last.
struct Fin final : Bucle::Temporizador {
  Bucle* b = nullptr;
  void Vence() override { b->Para(); }
};

struct Caso {
  const char* nombre;
  std::vector<Paso> pasos;  // taken in one turn of the loop
  std::map<std::pair<char, int>, std::vector<Paso>> alVencer;
  std::string orden;        // the letters in the order their deadlines fired
};

// Runs the steps in one turn of a fresh loop, then the loop until the last deadline.
std::string Corre(const Caso& c) {
  Bucle b;
  EXPECT_TRUE(b.Crea());
  Reloj r(b);
  for (const auto& [cuando, pasos] : c.alVencer) r.AlVencer(cuando.first, cuando.second, pasos);
  Fin fin;
  fin.b = &b;
  b.Encola([&] {
    for (const Paso& p : c.pasos) r.Haz(p);
    b.Arma(&fin, 200ms);
  });
  EXPECT_EQ(b.Corre(), 0);
  return r.orden();
}

TEST(BucleTest, DeadlinesFireInTheOrderOfTheirTimesWhateverWasDoneToThem) {
  const Caso casos[] = {
      {"in the order of their times, not of their arming", {Arma('A', 30), Arma('B', 10), Arma('C', 20)}, {}, "BCA"},
      {"a disarmed one never fires", {Arma('A', 10), Arma('B', 20), Desarma('A')}, {}, "B"},
      {"disarming the last one leaves the rest", {Arma('A', 10), Arma('B', 20), Arma('C', 30), Desarma('C')}, {}, "AB"},
      {"arming again moves it, never doubles it", {Arma('A', 10), Arma('B', 20), Arma('A', 30)}, {}, "BA"},
      {"arming again can bring it forward", {Arma('A', 30), Arma('B', 20), Arma('A', 10)}, {}, "AB"},
      {"disarmed and armed again fires once", {Arma('A', 10), Desarma('A'), Arma('A', 20)}, {}, "A"},
      // Steps on one never armed, or disarmed twice, are no-ops.
      {"disarming one not armed", {Desarma('A'), Arma('B', 10), Desarma('C'), Desarma('C')}, {}, "B"},
      {"already due when armed", {Arma('A', 0), Arma('B', 10)}, {}, "AB"},
      // A firing deadline acts on others.
      {"a firing one disarms another due later", {Arma('A', 10), Arma('B', 30)}, {{{'A', 1}, {Desarma('B')}}}, "A"},
      {"a firing one arms another before a third", {Arma('A', 10), Arma('C', 60)}, {{{'A', 1}, {Arma('B', 10)}}}, "ABC"},
      {"a firing one re-arms itself", {Arma('A', 5)}, {{{'A', 1}, {Arma('A', 5)}}, {{'A', 2}, {Arma('A', 5)}}}, "AAA"},
      {"a firing one moves another later", {Arma('A', 10), Arma('B', 20), Arma('C', 40)}, {{{'A', 1}, {Arma('B', 60)}}},
       "ACB"},
      {"a firing one arms one already due", {Arma('A', 10), Arma('C', 50)}, {{{'A', 1}, {Arma('B', 0)}}}, "ABC"},
  };
  for (const Caso& c : casos) EXPECT_EQ(Corre(c), c.orden) << c.nombre;
}

// Two due in the same round: the first to fire disarms the other, which then never
// fires although its time had come.
TEST(BucleTest, ADeadlineDisarmedByAnotherOfTheSameRoundDoesNotFire) {
  Bucle b;
  ASSERT_TRUE(b.Crea());
  Reloj r(b);
  r.AlVencer('A', 1, {Desarma('B')});
  Fin fin;
  fin.b = &b;
  b.Encola([&] {
    r.Haz(Arma('A', 1));
    r.Haz(Arma('B', 2));
    b.Arma(&fin, 50ms);
    // Both are due before the loop next looks at its deadlines.
    const auto hasta = Bucle::Reloj::now() + 5ms;
    while (Bucle::Reloj::now() < hasta) {
    }
  });
  ASSERT_EQ(b.Corre(), 0);
  EXPECT_EQ(r.orden(), "A");
  EXPECT_FALSE(r.Armado('B'));
}

// Many deadlines armed in a shuffled order, some disarmed and some moved: the rest
// fire in the order of their times (the heap keeps its order through removals from
// its middle).
TEST(BucleTest, ManyDeadlinesKeepTheirOrderThroughRemovals) {
  Bucle b;
  ASSERT_TRUE(b.Crea());
  Reloj r(b);
  // Letters from 'A' on, one a millisecond apart, armed in a fixed shuffled order.
  constexpr int kN = 40;
  std::vector<int> orden(kN);
  std::iota(orden.begin(), orden.end(), 0);
  std::mt19937 g(7);
  std::shuffle(orden.begin(), orden.end(), g);
  std::string esperado;
  Fin fin;
  fin.b = &b;
  b.Encola([&] {
    for (int i : orden) r.Haz(Arma(static_cast<char>('A' + i), 5 + 2 * i));
    // Every third one disarmed, every fifth (not disarmed) moved past all others.
    for (int i = 0; i < kN; i += 3) r.Haz(Desarma(static_cast<char>('A' + i)));
    for (int i = 0; i < kN; ++i) {
      if (i % 3 == 0) continue;
      if (i % 5 == 0) {
        r.Haz(Arma(static_cast<char>('A' + i), 200 + i));
      } else {
        esperado += static_cast<char>('A' + i);
      }
    }
    for (int i = 5; i < kN; i += 5) {
      if (i % 3 != 0) esperado += static_cast<char>('A' + i);
    }
    b.Arma(&fin, 400ms);
  });
  ASSERT_EQ(b.Corre(), 0);
  EXPECT_EQ(r.orden(), esperado);
}

}  // namespace
