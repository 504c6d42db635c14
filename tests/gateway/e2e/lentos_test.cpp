// Callers that send their first record a byte at a time cannot hold the set-up phase:
// the whole record has a deadline of its own, and while the phase is full a newcomer
// still gets a short grace to send its record whole.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/sockets/sinespera.h"
#include "tests/support/pasarela.h"

namespace e2e {
namespace {

using Reloj = std::chrono::steady_clock;

const std::string kDatos = DatosUsuario("A1234567B", "B7123456X", "APPLI1");

// MVL_TIMESCALE of these tests: the 60 s waits of the set-up phase take 2 s.
constexpr int kEscala = 30;

// Forty slow senders, one from each of 127.0.0.2 to 127.0.0.41: each sends the first
// two bytes of a user data record and then one more every `paso`, never the last,
// and connects again as soon as the gateway closes it.  What the gateway sent before
// a close is kept by address.
class Lentos {
 public:
  Lentos(uint16_t puerto, std::chrono::milliseconds paso) : puerto_(puerto), paso_(paso) {
    for (int i = 0; i < kN; ++i) Abre(i);
    hilo_ = std::thread([this] { Gira(); });
  }
  ~Lentos() { Para(); }
  void Para() {
    fin_ = true;
    if (hilo_.joinable()) hilo_.join();
  }
  static constexpr int kN = 40;
  static std::string Direccion(int i) { return "127.0.0." + std::to_string(2 + i); }
  // Connections the gateway closed so far.
  int Cerradas() const { return cerradas_.load(); }
  // What the gateway sent on each connection it closed, in order; read once stopped.
  const std::vector<std::string>& Recibido() const { return recibido_; }

 private:
  struct Lento {
    Socket s;
    std::size_t enviados = 0;
    Reloj::time_point siguiente;
    std::string recibido;
  };

  void Abre(int i) {
    Lento& l = lentos_[i];
    l.s = ConectaDesde(Direccion(i), puerto_);
    l.enviados = 2;
    l.recibido.clear();
    if (l.s.valido()) prueba::EnviaTodo(l.s.fd(), kDatos.substr(0, 2));
    l.siguiente = Reloj::now() + paso_;
  }

  void Gira() {
    while (!fin_) {
      std::vector<pollfd> fds;
      for (Lento& l : lentos_) fds.push_back(sockets::EntradaEspera(l.s.fd(), POLLIN));
      sockets::Espera(fds.data(), fds.size(), 20);
      for (int i = 0; i < kN; ++i) {
        Lento& l = lentos_[i];
        if (fds[i].revents != 0) {
          char b[64];
          const ssize_t n = sockets::RecibeSinEspera(l.s.fd(), b, sizeof b).valor;
          if (n > 0) {
            l.recibido.append(b, static_cast<std::size_t>(n));
            continue;
          }
          recibido_.push_back(l.recibido);
          ++cerradas_;
          Abre(i);
          continue;
        }
        if (Reloj::now() >= l.siguiente && l.enviados + 1 < kDatos.size()) {
          prueba::EnviaTodo(l.s.fd(), kDatos.substr(l.enviados++, 1));
          l.siguiente = Reloj::now() + paso_;
        }
      }
    }
  }

  uint16_t puerto_;
  std::chrono::milliseconds paso_;
  Lento lentos_[kN];
  std::vector<std::string> recibido_;
  std::atomic<int> cerradas_{0};
  std::atomic<bool> fin_{false};
  std::thread hilo_;
};

// The forty hold every place of the set-up phase (a byte every 50 s keeps each piece's
// 60 s wait alive) and take them again whenever they are cut; ten partners calling
// one after another are all served, and every slow sender cut is journalled with its
// address and told with release 1.
TEST(E2eLentosTest, FortySlowSendersNeverLockOutThePartners) {
  Pasarela gw;
  Oyente host;
  Pasarela::Ajustes a;
  a.escala = kEscala;
  ASSERT_TRUE(gw.Arranca(Seccion(gw.puerto(), {Local(host.puerto())}), a));
  Lentos lentos(gw.puerto(), std::chrono::milliseconds(50'000 / kEscala));
  // Every place taken: the forty's connections are all journalled.
  ASSERT_TRUE(gw.EsperaDiario("Nueva conexion", Lentos::kN));

  for (int i = 0; i < 10; ++i) {
    Llamada l;
    ASSERT_TRUE(Llama(gw, host, &l, kDatos)) << "partner " << i << "\n" << gw.Diario();
  }
  // The whole record's deadline (90 s, 3 s here) cuts them all at least once.
  ASSERT_TRUE(prueba::EsperaHasta([&] { return lentos.Cerradas() >= Lentos::kN; }, kPlazo));
  const std::string diario = gw.Diario();
  EXPECT_THAT(diario, ::testing::Not(::testing::HasSubstr("Bombing en Accept(127.0.0.1)")));
  for (int i = 0; i < Lentos::kN; ++i) {
    const std::string linea = "ip:" + Lentos::Direccion(i) + ") por TimeOut del primer registro";
    EXPECT_THAT(diario, ::testing::HasSubstr(linea));
  }
  // A cut slow sender hears release 1 (its record timed out), or nothing when it was
  // a newcomer that did not use its grace.
  lentos.Para();
  for (const std::string& r : lentos.Recibido())
    EXPECT_THAT(r, ::testing::AnyOf(Liberacion(1), std::string())) << diario;
}

// The waits a well-behaved peer may use are kept: a partner that keeps silent for 50 s
// after it connects, sends two bytes, and the rest 25 s later (75 s in all, within the
// whole record's 90 s) is served.
TEST(E2eLentosTest, APartnerWithinTheWaitsOfEachPieceIsServed) {
  // A scale that leaves 1.5 s between the partner's last byte and the deadline.
  constexpr int kEscalaLenta = 10;
  Pasarela gw;
  Oyente host;
  Pasarela::Ajustes a;
  a.escala = kEscalaLenta;
  ASSERT_TRUE(gw.Arranca(Seccion(gw.puerto(), {Local(host.puerto())}), a));
  Socket socio = gw.Conecta();
  std::this_thread::sleep_for(std::chrono::milliseconds(50'000 / kEscalaLenta));
  ASSERT_TRUE(prueba::EnviaTodo(socio.fd(), kDatos.substr(0, 2)));
  std::this_thread::sleep_for(std::chrono::milliseconds(25'000 / kEscalaLenta));
  ASSERT_TRUE(prueba::EnviaTodo(socio.fd(), kDatos.substr(2)));
  Socket h = host.Acepta();
  ASSERT_TRUE(h.valido()) << gw.Diario();
  EXPECT_EQ(prueba::RecibeN(h.fd(), 112, kPlazo).size(), 112u);
}

}  // namespace
}  // namespace e2e
