#include <cerrno>
#include <unordered_map>
#include <vector>

#include "common/sockets/sockets.h"
#include "gateway/motor/sondeo.h"
#include "gateway/motor/sondeo_poll.h"

namespace {

using sondeo_poll::Manija;

// The level-triggered back end: poll() over a table of every watched socket, built
// once and changed in place (an entry a source wants nothing of is skipped by the
// system).  Each wait costs the whole table, so it suits loops of a few thousand
// sockets; what a source wants is what the table asks, so a source that wants
// nothing it could act on never wakes the loop.
class SondeoPoll final : public Sondeo {
 public:
  bool Crea() override {
    if (!despertador_.Crea()) return false;
    // Entry 0 is the wake-up; it has no source.
    entradas_.push_back(Entrada(despertador_.Descriptor(), Bucle::kLectura));
    registros_.push_back({-1, nullptr});
    return true;
  }

  bool PorNivel() const override { return true; }

  bool Vigila(int fd, Bucle::Interes interes, Bucle::Fuente* f, Bucle::Disparo) override {
    if (posiciones_.count(fd) != 0) {
      errno = EEXIST;
      return false;
    }
    posiciones_[fd] = entradas_.size();
    entradas_.push_back(Entrada(static_cast<Manija>(fd), interes));
    registros_.push_back({fd, f});
    return true;
  }

  bool Traspasa(int fd, Bucle::Interes interes, Bucle::Fuente* f, Bucle::Disparo) override {
    auto it = posiciones_.find(fd);
    if (it == posiciones_.end()) {
      errno = ENOENT;
      return false;
    }
    entradas_[it->second] = Entrada(static_cast<Manija>(fd), interes);
    registros_[it->second].fuente = f;
    return true;
  }

  void Interesa(int fd, Bucle::Interes interes) override {
    auto it = posiciones_.find(fd);
    if (it != posiciones_.end()) entradas_[it->second] = Entrada(static_cast<Manija>(fd), interes);
  }

  void Olvida(int fd) override {
    auto it = posiciones_.find(fd);
    if (it == posiciones_.end()) return;
    // The last entry takes the place of the one that goes.
    const std::size_t i = it->second;
    const std::size_t ultima = entradas_.size() - 1;
    posiciones_.erase(it);
    if (i != ultima) {
      entradas_[i] = entradas_[ultima];
      registros_[i] = registros_[ultima];
      posiciones_[registros_[i].fd] = i;
    }
    entradas_.pop_back();
    registros_.pop_back();
  }

  // poll() never holds a closed descriptor's entry for it: the entry goes first.
  void Cierra(int fd) override {
    Olvida(fd);
    sockets::Cierra(fd);
  }

  int Espera(int plazoMs, std::vector<Suceso>& sucesos, bool* despierto) override {
    const int n = sondeo_poll::Sondea(entradas_.data(), entradas_.size(), plazoMs);
    if (n <= 0) return n;
    // The sources run once the wait is read whole: they change the table.
    for (std::size_t i = 0; i < entradas_.size(); ++i) {
      const short r = entradas_[i].revents;
      if (r == 0) continue;
      if (i == 0) {
        despertador_.Consume();
        *despierto = true;
        continue;
      }
      sucesos.push_back({registros_[i].fuente, sondeo_poll::Listo(r)});
    }
    return 0;
  }

  void Despierta() override { despertador_.Avisa(); }

 private:
  struct Registro {
    int fd;
    Bucle::Fuente* fuente;
  };

  static pollfd Entrada(Manija fd, Bucle::Interes interes) {
    pollfd e{};
    e.fd = interes == Bucle::kNada ? sondeo_poll::kApagado : fd;
    e.events = interes == Bucle::kNada ? 0 : sondeo_poll::Eventos(interes);
    return e;
  }

  Despertador despertador_;
  std::vector<pollfd> entradas_;     // what the system waits on; [0] is the wake-up
  std::vector<Registro> registros_;  // beside each entry: its descriptor and source
  std::unordered_map<int, std::size_t> posiciones_;  // descriptor -> entry
};

}  // namespace

std::unique_ptr<Sondeo> NuevoSondeoPoll() { return std::make_unique<SondeoPoll>(); }
