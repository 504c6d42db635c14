// An answer as the server gives it: worked out a piece at a time and sent a message
// at a time, so that no request holds the server for the others (a long journal scan
// takes its turns) and no answer is ever held whole in memory (its data is made as
// its messages go out).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "logserver/registros.h"

namespace bitasrv {

// How much work one turn may do before the server serves the others: units of work
// (a journal record read, a block of the journal searched), with the clock looked at
// every few units.
class Presupuesto {
 public:
  // A turn of at most `tiempo`.
  explicit Presupuesto(std::chrono::microseconds tiempo);
  // No limit: the whole answer in one turn (tests, and work that cannot be cut).
  static Presupuesto SinLimite();

  // Takes `unidades` of work; false once the turn's time is spent.
  bool Toma(unsigned unidades = 1);
  // False for a turn without limit, which may wait for what it needs.
  bool limitado() const { return limitado_; }

 private:
  using Reloj = std::chrono::steady_clock;
  Presupuesto() = default;
  bool limitado_ = false;
  Reloj::time_point fin_{};
  unsigned hastaMirar_ = 0;
};

// One answer in the making.  First its header: the result and the number fields,
// and how many data bytes follow; then the data, in order, as asked for.
class Contestacion {
 public:
  virtual ~Contestacion() = default;
  // Works towards the header; true once cabecera() and largo() hold, false when the
  // budget ran out first (call again).
  virtual bool Prepara(Presupuesto& p) = 0;
  virtual const Cabecera& cabecera() const = 0;
  virtual std::size_t largo() const = 0;
  // Appends the next data to `datos` until it holds `hasta` bytes or the data has
  // ended; false when the budget ran out first (call again).  Never more than
  // largo() bytes in all.
  virtual bool Produce(std::string& datos, std::size_t hasta, Presupuesto& p) = 0;
  // True while it waits for work done elsewhere (a missing index rebuilt on a thread
  // of its own): a turn would do nothing.
  virtual bool Esperando() const { return false; }
};

// An answer worked out whole: its header and all of its data.
struct Respuesta {
  Cabecera cabecera{};
  std::string datos;

  uint8_t resultado() const { return cabecera[cabecera::kResultado]; }
  void resultado(uint8_t r) { cabecera[cabecera::kResultado] = r; }
};

// An answer worked out whole at once (the state and configuration queries, a
// request not served): header and data as given.
std::unique_ptr<Contestacion> ContestacionEntera(Respuesta r);

// A message 130 of an answer.
struct MensajeRespuesta {
  std::string carga;       // its payload
  std::size_t bytesDatos;  // data bytes in it
};

// Cuts an answer into its messages as they become ready: the header with at most
// limite - 163 data bytes, then the rest of the data in messages of at most `limite`
// bytes, and an empty message to end a multi-message answer (result 2).
class Mensajero {
 public:
  explicit Mensajero(std::unique_ptr<Contestacion> c, std::size_t limite = kMaxMensaje);

  // Works until the next message is ready or no message is left: true then, false
  // when the budget ran out first.
  bool Avanza(Presupuesto& p);
  // After Avanza answered true: whether every message has been taken ...
  bool Terminado() const { return terminado_; }
  // ... and, while not, the next one.
  const MensajeRespuesta& Mensaje() const { return mensaje_; }
  // The message was taken (sent): the next one is worked for.
  void Tomado();

  // True while the answer waits for work done elsewhere.
  bool Esperando() const { return !preparada_ && c_->Esperando(); }

  // The answer's header and data bytes in all, once the first Avanza has answered true.
  const Cabecera& cabecera() const { return c_->cabecera(); }
  std::size_t largo() const { return c_->largo(); }

 private:
  std::unique_ptr<Contestacion> c_;
  std::size_t limite_;
  bool preparada_ = false;
  bool listo_ = false;      // mensaje_ is ready and not yet taken
  bool terminado_ = false;
  std::size_t mensajes_ = 0;    // taken so far
  std::size_t dados_ = 0;       // data bytes in the messages taken
  bool datosAgotados_ = false;  // the data ended (before largo() when the journal changed)
  bool finalDado_ = false;      // the empty message that ends the answer
  std::string datos_;           // made and not yet in a message
  MensajeRespuesta mensaje_;
};

}  // namespace bitasrv
