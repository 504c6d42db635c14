/*
 * Runs a call-engine loop on its own thread for tests: the constructor starts it, Espera and
 * Sincroniza hand it work through its queue and wait, and the destructor queues the stop and
 * joins.
 */
#include "tests/support/bucle_en_hilo.h"

#include <future>

namespace prueba {

std::string NombreSondeo(const ::testing::TestParamInfo<TipoSondeo>& info) {
  return info.param == TipoSondeo::kPoll ? "poll" : "epoll";
}

BucleEnHilo::BucleEnHilo(TipoSondeo tipo, std::size_t hilosResolutor) : resolutor_(hilosResolutor) {
  t_.resolutor = &resolutor_;
  const bool creado = t_.bucle.Crea(tipo);
  EXPECT_TRUE(creado) << "the loop could not be made";
  // The thread starts only when the loop was made, so the destructor's joinable check skips
  // stopping a loop that never ran.
  if (creado) hilo_ = std::thread([this] { t_.bucle.Corre(); });
}

BucleEnHilo::~BucleEnHilo() {
  if (!hilo_.joinable()) return;
  // Para is queued rather than called, so it runs after everything queued before it.
  t_.bucle.Encola([this] { t_.bucle.Para(); });
  hilo_.join();
}

int BucleEnHilo::Espera(const std::function<void(std::function<void(int)>)>& empieza, std::chrono::seconds plazo) {
  // Shared with the loop: an answer that comes after the deadline finds it alive.
  auto p = std::make_shared<std::promise<int>>();
  auto f = p->get_future();
  // `empieza` is held by reference; the Sincroniza that follows waits until this task has run, so
  // the reference is still valid even after a timeout.
  t_.bucle.Encola([&empieza, p] { empieza([p](int v) { p->set_value(v); }); });
  const int v = f.wait_for(plazo) == std::future_status::ready ? f.get() : -2;
  Sincroniza();
  return v;
}

void BucleEnHilo::Sincroniza() {
  std::promise<void> p;
  t_.bucle.Encola([&p] { p.set_value(); });
  p.get_future().wait();
}

}  // namespace prueba
