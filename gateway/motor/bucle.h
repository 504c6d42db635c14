// One event loop: an epoll set, deadlines, and a queue through which other threads
// hand it work.  The gateway runs a few of them (one per core by default); every call
// lives on exactly one loop and is touched only by that loop's thread, so a call's
// state needs no lock.
//
// A round of the loop: wait (until the next deadline, or not at all when something
// asked to be resumed), then the ready sockets, the deadlines that passed, the work
// other threads queued, the resumed ones, and last the objects retired during the
// round.  Retiring at the end of the round is what lets a call end while events of its
// other socket are still in the same batch.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

class Bucle {
 public:
  using Reloj = std::chrono::steady_clock;

  // Something whose descriptor the loop watches.
  class Fuente {
   public:
    virtual void Evento(uint32_t eventos) = 0;

   protected:
    ~Fuente() = default;
  };

  // A deadline.  Owned by whoever waits for it; the loop points at it only while it
  // is armed, and the owner disarms it before it goes away.
  class Temporizador {
   public:
    virtual void Vence() = 0;
    bool Armado() const { return pos_ != kNoArmado; }

   protected:
    ~Temporizador() = default;

   private:
    friend class Bucle;
    static constexpr std::size_t kNoArmado = static_cast<std::size_t>(-1);
    Reloj::time_point cuando_{};
    std::size_t pos_ = kNoArmado;
  };

  // Something that stopped before it had done all it could (a relay turn that used
  // its share of the round) and wants to go on once the others had theirs.
  class Reanudable {
   public:
    virtual void Reanuda() = 0;

   protected:
    ~Reanudable() = default;

   private:
    friend class Bucle;
    bool enCola_ = false;
  };

  // Retired objects are deleted at the end of the round.
  class Desechable {
   public:
    virtual ~Desechable() = default;
  };

  Bucle() = default;
  ~Bucle();
  Bucle(const Bucle&) = delete;
  Bucle& operator=(const Bucle&) = delete;

  // Makes the epoll set and the wake-up descriptor; false (errno set) when it cannot.
  bool Crea();

  // Runs rounds on the calling thread until Para(); 0 then, -1 when the wait itself
  // failed (errno set).
  int Corre();

  // Ends Corre() after the current round.  Loop thread only (other threads queue it).
  void Para() { parar_ = true; }

  // Watches `fd` for `eventos` on behalf of `f`; false (errno set) when refused.
  bool Vigila(int fd, uint32_t eventos, Fuente* f);
  bool CambiaVigilancia(int fd, uint32_t eventos, Fuente* f);
  // Stops watching `fd`; done before the descriptor is closed.
  void Olvida(int fd);

  void Arma(Temporizador* t, std::chrono::milliseconds plazo);
  void Desarma(Temporizador* t);

  void Reanuda(Reanudable* r);
  void Cancela(Reanudable* r);

  // Deletes `d` at the end of this round.
  void Desecha(Desechable* d) { desechados_.push_back(d); }

  // Any thread: runs `tarea` on the loop's thread in a coming round.
  void Encola(std::function<void()> tarea);

 private:
  void Despierta();
  void AtiendeCola();
  void VenceTemporizadores();
  void AtiendeReanudados();
  void Desechar();
  int PlazoEsperaMs() const;

  // Binary min-heap of armed deadlines; each knows its position for removal.
  void Sube(std::size_t i);
  void Baja(std::size_t i);
  void Coloca(std::size_t i, Temporizador* t);
  void QuitaDelMonticulo(std::size_t i);

  int epoll_ = -1;
  int despertador_ = -1;  // eventfd: other threads' work is waiting
  bool parar_ = false;
  std::vector<Temporizador*> monticulo_;
  std::vector<Reanudable*> reanudados_;
  std::vector<Desechable*> desechados_;

  std::mutex mtxCola_;
  std::vector<std::function<void()>> cola_;  // guarded by mtxCola_
};
