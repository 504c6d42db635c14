// One event loop: sockets watched for readiness, deadlines, and a queue through which
// other threads hand it work.  The gateway runs a few of them (one per core by
// default); every call lives on exactly one loop and is touched only by that loop's
// thread, so a call's state needs no lock.
//
// A round of the loop: wait (until the next deadline, or not at all when something
// asked to be resumed), then the ready sockets, the deadlines that passed, the work
// other threads queued, the resumed ones, and last the objects retired during the
// round.  Retiring at the end of the round is what lets a call end while events of its
// other socket are still in the same batch.
//
// Readiness comes from a back end (gateway/motor/sondeo.h): edge-triggered epoll, the
// default on Linux, or a level-triggered poll() (WSAPoll on Windows, and on Linux
// when asked for).  Sources speak to the loop in its own terms, never in a back end's
// bits:
//
//   - what a socket is ready for (Listo): readable, writable, the peer's close, a
//     hang-up both ways, an error;
//   - what a source wants to hear about now (Interes): reading, writing, the peer's
//     close while it does not read, or nothing.  A source says so where its needs
//     change (Interesa).
//
// The two kinds of back end differ in what they may do with that, and a source must
// be right with both:
//
//   - A back end may report readiness a source did not ask for: the edge-triggered one
//     reports every change, whatever the interest.  A source keeps what it was told
//     and acts on it once it wants to.
//   - A back end may report only what was asked for, and report it again in every round
//     while it lasts: the level-triggered one.  So a source never leaves interest set
//     for something it will not act on in that round (a readable socket it does not
//     read because the other side's buffer is full, a writable one it has nothing
//     for): the loop would wake at once, round after round.
//   - A source that stops before it has taken everything it was told about (its share
//     of a round), and does not remember that, registers as kNivel: the
//     edge-triggered back end then watches it level-triggered too.
//   - A descriptor that several loops watch at once (a listener every loop accepts
//     from) registers as kCompartido in each: level-triggered, and where the back end
//     can, each readiness wakes one waiting loop rather than all of them.  Every loop
//     must bear being told of something another loop took first (an accept that
//     finds nobody).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "gateway/ajustes.h"

class Sondeo;

class Bucle {
 public:
  using Reloj = std::chrono::steady_clock;

  // What a socket is ready for.  A hang-up is both ways (nothing more can be sent
  // either); the peer's close is its sending side alone, and bytes it sent before may
  // still wait to be read.
  using Listo = uint32_t;
  static constexpr Listo kLegible = 1u << 0;
  static constexpr Listo kEscribible = 1u << 1;
  static constexpr Listo kCerrado = 1u << 2;
  static constexpr Listo kColgado = 1u << 3;
  static constexpr Listo kFallo = 1u << 4;

  // What a source wants to hear about.  kCierre asks for the peer's close alone, for
  // a source that does not read now but must learn that its peer went away.
  using Interes = uint32_t;
  static constexpr Interes kNada = 0;
  static constexpr Interes kLectura = 1u << 0;
  static constexpr Interes kEscritura = 1u << 1;
  static constexpr Interes kCierre = 1u << 2;

  // How a source takes readiness (see above).
  enum class Disparo { kFlanco, kNivel, kCompartido };

  // Something whose descriptor the loop watches.
  class Fuente {
   public:
    virtual void Evento(Listo listo) = 0;

   protected:
    ~Fuente() = default;
  };

  // One ready source, as a back end reports it.
  struct Suceso {
    Fuente* fuente;
    Listo listo;
  };

  // A deadline.  Owned by whoever waits for it; the loop points at it only while it
  // is armed, and the owner disarms it before it goes away.
  class Temporizador {
   public:
    virtual void Vence() = 0;
    bool Armado() const { return pos_ != kNoArmado; }
    // When it is (or was last) due.
    Reloj::time_point Cuando() const { return cuando_; }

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

  Bucle();
  ~Bucle();
  Bucle(const Bucle&) = delete;
  Bucle& operator=(const Bucle&) = delete;

  // Makes the back end and its wake-up; false (errno set) when it cannot.  A back end
  // the platform does not have gives way to one it has.
  bool Crea(TipoSondeo tipo = TipoSondeo::kDelSistema);
  // True when the back end reports levels: a source's interest is then what it
  // watches, and the work of keeping it is worth doing.
  bool PorNivel() const { return porNivel_; }

  // Runs rounds on the calling thread until Para(); 0 then, -1 when the wait itself
  // failed (errno set).
  int Corre();

  // Ends Corre() after the current round.  Loop thread only (other threads queue it).
  void Para() { parar_ = true; }

  // Watches `fd` on behalf of `f`, wanting `interes`; false (errno set) when refused.
  bool Vigila(int fd, Interes interes, Fuente* f, Disparo disparo = Disparo::kFlanco);
  // Hands a watched `fd` to `f` (its interest now `interes`).
  bool Traspasa(int fd, Interes interes, Fuente* f, Disparo disparo = Disparo::kFlanco);
  // What the source of a watched `fd` wants now.  Nothing to do for the edge-triggered
  // back end, which reports every change anyway; a table entry for a level-triggered
  // one.  A source of kNivel changes its interest with Traspasa.
  void Interesa(int fd, Interes interes) {
    if (porNivel_) CambiaInteres(fd, interes);
  }
  // Stops watching `fd`; done before the descriptor is closed, unless Cierra closes it.
  void Olvida(int fd);
  // Stops watching `fd` and closes it (closing alone ends an epoll watch: no system
  // call more than the close there).
  void Cierra(int fd);

  void Arma(Temporizador* t, std::chrono::milliseconds plazo);
  void Desarma(Temporizador* t);

  void Reanuda(Reanudable* r);
  void Cancela(Reanudable* r);

  // Deletes `d` at the end of this round.
  void Desecha(Desechable* d) { desechados_.push_back(d); }

  // Any thread: runs `tarea` on the loop's thread in a coming round.
  void Encola(std::function<void()> tarea);

 private:
  void CambiaInteres(int fd, Interes interes);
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

  std::unique_ptr<Sondeo> sondeo_;
  bool porNivel_ = false;  // the back end reports levels: interest must be kept
  std::vector<Suceso> sucesos_;  // the ready sources of this round
  bool parar_ = false;
  std::vector<Temporizador*> monticulo_;
  std::vector<Reanudable*> reanudados_;
  std::vector<Desechable*> desechados_;

  std::mutex mtxCola_;
  std::vector<std::function<void()>> cola_;  // guarded by mtxCola_
};
