// The event loop on both kinds of back end: what a source is told of its socket, in
// the loop's terms; that a source that wants nothing it could act on is not told over
// and over; interest and hand-over; and its deadlines: sequences of arming and
// disarming, from the outside and from inside a deadline that fires, against the
// order the deadlines fire in.
#include "gateway/motor/bucle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/sockets/red.h"
#include "common/sockets/sockets.h"
#include "tests/support/bucle_en_hilo.h"
#include "tests/support/red.h"

namespace {

using namespace std::chrono_literals;

// ---- readiness and interest ----

// A connected pair over loopback: `nuestro` is watched, `suyo` plays the peer.
struct Par {
  Socket nuestro;
  Socket suyo;
};

Par NuevoPar() {
  uint16_t puerto = 0;
  Socket escucha(prueba::Escucha(&puerto));
  Socket suyo(prueba::Conecta(puerto));
  Socket nuestro(prueba::Acepta(escucha.fd()));
  EXPECT_TRUE(nuestro.valido() && suyo.valido());
  return {std::move(nuestro), std::move(suyo)};
}

void Resetea(Socket& s) {
  sockets::PonLinger(s.fd(), true, 0);
  s.cierra();
}

// A source that writes down what it is told, and stops the loop once it has heard
// all of `basta` (never, when it is 0).
struct Oido final : Bucle::Fuente {
  Bucle* b = nullptr;
  Bucle::Listo basta = 0;
  int veces = 0;
  Bucle::Listo todo = 0;
  void Evento(Bucle::Listo l) override {
    ++veces;
    todo |= l;
    if (basta != 0 && (todo & basta) == basta) b->Para();
  }
};

// A deadline that runs something on the loop.
struct Aviso final : Bucle::Temporizador {
  std::function<void()> haz;
  void Vence() override { haz(); }
};

class BucleTest : public ::testing::TestWithParam<TipoSondeo> {
 protected:
  void SetUp() override { ASSERT_TRUE(b_.Crea(GetParam())); }

  // Runs the loop until it is stopped, or for `ms` at most.
  void Corre(int ms) {
    Aviso fin;
    fin.haz = [this] { b_.Para(); };
    b_.Arma(&fin, std::chrono::milliseconds(ms));
    ASSERT_EQ(b_.Corre(), 0);
    b_.Desarma(&fin);
  }

  Bucle b_;
};

TEST_P(BucleTest, ASourceIsToldWhatItsSocketIsReadyForInTheLoopsTerms) {
  struct Caso {
    const char* nombre;
    Bucle::Interes interes;
    void (*peer)(Par&);
    Bucle::Listo esperado;  // all of it must be told
    Bucle::Listo nunca;     // none of it may be told
  };
  const Caso casos[] = {
      {"bytes arrive", Bucle::kLectura, [](Par& p) { prueba::EnviaTodo(p.suyo.fd(), "x"); }, Bucle::kLegible,
       Bucle::kCerrado | Bucle::kColgado | Bucle::kFallo},
      {"the peer shuts its sending side", Bucle::kLectura, [](Par& p) { shutdown(p.suyo.fd(), SHUT_WR); },
       Bucle::kLegible | Bucle::kCerrado, Bucle::kFallo},
      // Held back from reading, a side must still learn that its peer went away.
      {"the peer's close alone", Bucle::kCierre, [](Par& p) { shutdown(p.suyo.fd(), SHUT_WR); }, Bucle::kCerrado,
       Bucle::kFallo},
      {"room to send", Bucle::kEscritura, [](Par&) {}, Bucle::kEscribible, Bucle::kCerrado | Bucle::kFallo},
      {"the peer resets", Bucle::kLectura, [](Par& p) { Resetea(p.suyo); }, Bucle::kLegible | Bucle::kFallo, 0},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    Par par = NuevoPar();
    c.peer(par);
    Oido o;
    o.b = &b_;
    o.basta = c.esperado;
    ASSERT_TRUE(b_.Vigila(par.nuestro.fd(), c.interes, &o));
    Corre(10000);
    EXPECT_EQ(o.todo & c.esperado, c.esperado) << std::hex << o.todo;
    EXPECT_EQ(o.todo & c.nunca, 0u) << std::hex << o.todo;
    b_.Olvida(par.nuestro.fd());
  }
}

// What a level-triggered back end reports again in every round while it lasts, an
// edge-triggered one reports once: a source that wants nothing it could act on must
// not be woken round after round.
TEST_P(BucleTest, ASourceThatWantsNothingItCouldActOnIsNotToldOverAndOver) {
  struct Caso {
    const char* nombre;
    bool bytesEsperan;  // the peer has sent a byte nobody reads
    Bucle::Interes interes;
    bool dichoOtraVez;  // told again and again on a level-triggered back end
  };
  const Caso casos[] = {
      {"bytes wait, nothing wanted", true, Bucle::kNada, false},
      {"bytes wait, the peer's close wanted", true, Bucle::kCierre, false},
      {"room to send, reading wanted", false, Bucle::kLectura, false},
      // What the contract forbids a source: it asked, and does not act.
      {"bytes wait, wanted and never read", true, Bucle::kLectura, true},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    Par par = NuevoPar();
    if (c.bytesEsperan) {
      ASSERT_TRUE(prueba::EnviaTodo(par.suyo.fd(), "x"));
    }
    Oido o;
    o.b = &b_;
    ASSERT_TRUE(b_.Vigila(par.nuestro.fd(), c.interes, &o));
    Corre(100);
    if (b_.PorNivel()) {
      if (c.dichoOtraVez) {
        EXPECT_GT(o.veces, 1);
      } else {
        EXPECT_EQ(o.veces, 0);
      }
    } else {
      // Once, for the state the socket was in when it was first watched.
      EXPECT_LE(o.veces, 1);
    }
    b_.Olvida(par.nuestro.fd());
  }
}

// A source that wanted nothing hears of what is ready once it wants it; on an
// edge-triggered back end it was told already, and kept it.
TEST_P(BucleTest, InterestTakesEffectWhereItChanges) {
  Par par = NuevoPar();
  ASSERT_TRUE(prueba::EnviaTodo(par.suyo.fd(), "x"));
  Oido o;
  o.b = &b_;
  ASSERT_TRUE(b_.Vigila(par.nuestro.fd(), Bucle::kNada, &o));
  int antes = -1;
  Aviso cambia;
  cambia.haz = [&] {
    antes = o.veces;
    b_.Interesa(par.nuestro.fd(), Bucle::kLectura);
    o.basta = Bucle::kLegible;
    // Told already (edge): nothing more is coming.
    if (o.todo & Bucle::kLegible) b_.Para();
  };
  b_.Arma(&cambia, std::chrono::milliseconds(50));
  Corre(10000);
  EXPECT_TRUE(o.todo & Bucle::kLegible);
  if (b_.PorNivel()) {
    EXPECT_EQ(antes, 0) << "told before it wanted to read";
  }
}

// A socket handed to another source is reported to that one only (a connect's socket
// taken over by its call).
TEST_P(BucleTest, AHandedOverSocketIsReportedToItsNewSource) {
  Par par = NuevoPar();
  Oido antiguo, nuevo;
  antiguo.b = nuevo.b = &b_;
  nuevo.basta = Bucle::kLegible;
  ASSERT_TRUE(b_.Vigila(par.nuestro.fd(), Bucle::kEscritura, &antiguo, Bucle::Disparo::kNivel));
  ASSERT_TRUE(b_.Traspasa(par.nuestro.fd(), Bucle::kLectura, &nuevo));
  ASSERT_TRUE(prueba::EnviaTodo(par.suyo.fd(), "x"));
  Corre(10000);
  EXPECT_TRUE(nuevo.todo & Bucle::kLegible);
  EXPECT_EQ(antiguo.veces, 0);
}

// Work queued from another thread wakes a loop that waits for nothing else.
TEST_P(BucleTest, WorkFromAnotherThreadWakesTheWait) {
  std::thread otro([this] { b_.Encola([this] { b_.Para(); }); });
  Corre(10000);
  otro.join();
  SUCCEED();
}

// ---- deadlines ----

// One step on a named deadline: arm it (`ms` from now) or disarm it.
struct Paso {
  enum Tipo { kArma, kDesarma } tipo;
  char quien;
  int ms = 0;
};
Paso Arma(char quien, int ms) { return {Paso::kArma, quien, ms}; }
Paso Desarma(char quien) { return {Paso::kDesarma, quien}; }

// Deadlines named by a letter; each one that fires adds its letter to `orden`, then
// takes the steps set for its firings (the first firing's, the second's, ...).  The
// loop stops once as many have fired as are expected; whatever is still armed then
// would have fired later.
class Reloj {
 public:
  Reloj(Bucle& b, std::size_t esperados) : b_(b), esperados_(esperados) {}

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
  // When each firing was due, in the order they fired.
  const std::vector<Bucle::Reloj::time_point>& debidos() const { return debidos_; }
  // The letters still armed; each is disarmed, so the loop may go.
  std::string Armados() {
    std::string armados;
    for (auto& [quien, t] : plazos_) {
      if (!t.Armado()) continue;
      armados += quien;
      b_.Desarma(&t);
    }
    return armados;
  }

 private:
  Plazo& Uno(char quien) {
    Plazo& t = plazos_[quien];
    t.r = this;
    t.quien = quien;
    return t;
  }
  void Vencido(Plazo& t) {
    orden_ += t.quien;
    debidos_.push_back(t.Cuando());
    auto it = reacciones_.find({t.quien, ++t.veces});
    if (it != reacciones_.end()) {
      for (const Paso& p : it->second) Haz(p);
    }
    if (orden_.size() == esperados_) b_.Para();
  }

  Bucle& b_;
  std::size_t esperados_;
  std::map<char, Plazo> plazos_;
  std::map<std::pair<char, int>, std::vector<Paso>> reacciones_;
  std::string orden_;
  std::vector<Bucle::Reloj::time_point> debidos_;
};

struct Caso {
  const char* nombre;
  std::vector<Paso> pasos;  // taken in one turn of the loop
  std::map<std::pair<char, int>, std::vector<Paso>> alVencer;
  std::string orden;        // the letters in the order their deadlines fired
};

// Takes `pasos` in one turn of the loop, then runs it until `esperados` deadlines have
// fired (10 s at most): the letters in the order they fired, and after a '|' those
// still armed.  The steps' times count from when each was taken: steps that took long
// (the thread was put aside meanwhile) would say nothing of the order, and the case is
// run again.
std::string Orden(Bucle& b, const std::function<void(Reloj&)>& pasos, std::size_t esperados,
                  const std::map<std::pair<char, int>, std::vector<Paso>>& alVencer = {}) {
  std::string resultado;
  for (int intento = 0; intento < 3; ++intento) {
    Reloj r(b, esperados);
    for (const auto& [cuando, reaccion] : alVencer) r.AlVencer(cuando.first, cuando.second, reaccion);
    Aviso limite;
    limite.haz = [&b] { b.Para(); };
    Bucle::Reloj::duration duracion{};
    b.Encola([&] {
      const auto inicio = Bucle::Reloj::now();
      pasos(r);
      duracion = Bucle::Reloj::now() - inicio;
      b.Arma(&limite, 10s);
    });
    EXPECT_EQ(b.Corre(), 0);
    b.Desarma(&limite);
    const std::string armados = r.Armados();
    resultado = armados.empty() ? r.orden() : r.orden() + "|" + armados;
    if (duracion < 3ms) break;
  }
  return resultado;
}

TEST_P(BucleTest, DeadlinesFireInTheOrderOfTheirTimesWhateverWasDoneToThem) {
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
      {"a firing one arms another before a third", {Arma('A', 10), Arma('C', 200)}, {{{'A', 1}, {Arma('B', 10)}}}, "ABC"},
      {"a firing one re-arms itself", {Arma('A', 5)}, {{{'A', 1}, {Arma('A', 5)}}, {{'A', 2}, {Arma('A', 5)}}}, "AAA"},
      {"a firing one moves another later", {Arma('A', 10), Arma('B', 20), Arma('C', 40)}, {{{'A', 1}, {Arma('B', 60)}}},
       "ACB"},
      {"a firing one arms one already due", {Arma('A', 10), Arma('C', 200)}, {{{'A', 1}, {Arma('B', 0)}}}, "ABC"},
  };
  for (const Caso& c : casos) {
    auto pasos = [&c](Reloj& r) {
      for (const Paso& p : c.pasos) r.Haz(p);
    };
    EXPECT_EQ(Orden(b_, pasos, c.orden.size(), c.alVencer), c.orden) << c.nombre;
  }
}

// Two due in the same round: the first to fire disarms the other, which then never
// fires although its time had come.
TEST_P(BucleTest, ADeadlineDisarmedByAnotherOfTheSameRoundDoesNotFire) {
  auto pasos = [](Reloj& r) {
    r.Haz(Arma('A', 1));
    r.Haz(Arma('B', 2));
    // Both are due before the loop next looks at its deadlines.
    const auto hasta = Bucle::Reloj::now() + 5ms;
    while (Bucle::Reloj::now() < hasta) {
    }
  };
  EXPECT_EQ(Orden(b_, pasos, 1, {{{'A', 1}, {Desarma('B')}}}), "A");
}

// Many deadlines armed in a shuffled order, some disarmed and some moved: each of the
// rest fires once, in the order of the times they were due (the heap keeps its order
// through removals from its middle), and none is left armed.
TEST_P(BucleTest, ManyDeadlinesKeepTheirOrderThroughRemovals) {
  // Names from 'A' on, two milliseconds apart, armed in a fixed shuffled order.
  constexpr int kN = 40;
  std::vector<int> orden(kN);
  std::iota(orden.begin(), orden.end(), 0);
  std::mt19937 g(7);
  std::shuffle(orden.begin(), orden.end(), g);
  auto nombre = [](int i) { return static_cast<char>('A' + i); };
  // Every third one disarmed; every fifth of the others moved past all the rest.
  std::string quedan, movidos;
  for (int i = 0; i < kN; ++i) {
    if (i % 3 == 0) continue;
    quedan += nombre(i);
    if (i % 5 == 0) movidos += nombre(i);
  }
  Reloj r(b_, quedan.size());
  Aviso limite;
  limite.haz = [this] { b_.Para(); };
  b_.Encola([&] {
    for (int i : orden) r.Haz(Arma(nombre(i), 5 + 2 * i));
    for (int i = 0; i < kN; i += 3) r.Haz(Desarma(nombre(i)));
    for (char m : movidos) r.Haz(Arma(m, 200 + (m - 'A')));
    b_.Arma(&limite, 10s);
  });
  ASSERT_EQ(b_.Corre(), 0);
  b_.Desarma(&limite);
  EXPECT_EQ(r.Armados(), "");
  std::string disparados = r.orden();
  EXPECT_TRUE(std::is_sorted(r.debidos().begin(), r.debidos().end())) << disparados;
  std::sort(disparados.begin(), disparados.end());
  EXPECT_EQ(disparados, quedan);
}

INSTANTIATE_TEST_SUITE_P(Sondeos, BucleTest, prueba::kSondeos, prueba::NombreSondeo);

}  // namespace
