// One event loop of the call engine on a thread of its own, as a worker of the
// gateway is (its loop, its round's journal group, its buffer reserve), with a
// resolver pool: what the in-process tests run calls and connects on.  The test
// thread hands the loop work through its queue and waits for it with a deadline.
// Every engine test runs on both kinds of back end (kSondeos): what passes on
// Linux's edge-triggered epoll must pass on the level-triggered poll() that Windows
// runs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

#include "gateway/motor/resolutor.h"
#include "gateway/motor/trabajador.h"

namespace prueba {

// Takes the journal lines of a connect as a call does: they go to the loop's journal
// group, and whatever waits on them runs once they are written.  Loop thread only.
class AnotadorEnBucle final : public Anotador {
 public:
  explicit AnotadorEnBucle(Anotaciones& anotaciones) : anotaciones_(anotaciones) {}
  void Anota(const ClaveLog* clave, const char* texto) override {
    Anotaciones::Linea l;
    if (clave != nullptr) {
      l.conClave = true;
      l.clave = *clave;
    }
    l.texto = texto;
    lineas_.push_back(std::move(l));
  }
  void TrasLineas(std::function<void()> sigue) override {
    if (lineas_.empty()) {
      sigue();
      return;
    }
    anotaciones_.Anota(std::move(lineas_), std::move(sigue));
    lineas_.clear();
  }

 private:
  Anotaciones& anotaciones_;
  Anotaciones::Lineas lineas_;
};

// The back ends, for INSTANTIATE_TEST_SUITE_P, and their names in the tests' names.
// Windows has the level-triggered one alone.
#ifdef _WIN32
inline const auto kSondeos = ::testing::Values(TipoSondeo::kPoll);
#else
inline const auto kSondeos = ::testing::Values(TipoSondeo::kEpoll, TipoSondeo::kPoll);
#endif
std::string NombreSondeo(const ::testing::TestParamInfo<TipoSondeo>& info);

class BucleEnHilo {
 public:
  // Makes the loop and starts its thread (a test failure when the loop cannot be made).
  explicit BucleEnHilo(TipoSondeo tipo = TipoSondeo::kDelSistema, std::size_t hilosResolutor = 1);
  // Stops the loop once what was queued before has run, and joins its thread.
  ~BucleEnHilo();
  BucleEnHilo(const BucleEnHilo&) = delete;
  BucleEnHilo& operator=(const BucleEnHilo&) = delete;

  Trabajador& trabajador() { return t_; }
  Bucle& bucle() { return t_.bucle; }
  Resolutor& resolutor() { return resolutor_; }

  // Runs `empieza` on the loop with the answer to give once; waits for that answer
  // (-2 when none came within `plazo`) and for the loop to be done with what it was
  // doing then.
  int Espera(const std::function<void(std::function<void(int)>)>& empieza,
             std::chrono::seconds plazo = std::chrono::seconds(20));
  // Returns once the loop has run everything queued before.
  void Sincroniza();

 private:
  Resolutor resolutor_;
  Trabajador t_;
  std::thread hilo_;
};

}  // namespace prueba
