// The first record of an accepted connection, read as its bytes arrive.
//
// A peer announces its record's size in the first byte and its kind in the second;
// the reader takes exactly the announced bytes and no more (what follows the record
// belongs to the relay).  It does no socket work itself: the call receives into
// Hueco() at most Falta() bytes and reports each receive, and the reader answers with
// its verdict and writes the journal lines of each outcome.  While the record is
// incomplete each piece has its own wait, which the call times and reports with
// TiempoAgotado().
//
//   first byte (the call's own wait) | second byte: 0xA4 user data, 0x0B host's
//   record, 0xA3 a version-3 peer | the rest, in as many pieces as it comes
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// Kinds of a first record.
inline constexpr int kLeidoDatosUsuario = 1;   // 20 or 35 bytes
inline constexpr int kLeidoEncapsulados = 2;   // 112 bytes
inline constexpr int kLeidoOtroTamano = -10;   // read whole, not interpreted
inline constexpr int kLeidoError = -1;
inline constexpr int kLeidoPendiente = 0;      // more bytes needed

class LectorRegistro {
 public:
  struct Veredicto {
    int tipo = kLeidoPendiente;  // kLeidoPendiente, or one of the kinds above
    int liberacion = -1;         // release code owed to the peer, or -1
  };

  // `sock` and `ip` only name the peer in the journal lines (and the no-trace test).
  LectorRegistro(int sock, const char* ip);

  // Where the next bytes go and how many may be taken at most.
  uint8_t* Hueco();
  std::size_t Falta() const;

  // One receive into Hueco(): n > 0 bytes arrived, 0 the peer closed, < 0 it failed.
  Veredicto Recibido(ssize_t n);

  // The wait for the next piece ended without a byte.  Before the first byte the
  // call's own wait applies, not this one.
  Veredicto TiempoAgotado();

  // True once the first byte is in.
  bool Empezado() const { return cuenta_ > 0; }

  // The record as read (whole once the verdict is a kind).
  const std::vector<uint8_t>& registro() const { return registro_; }

 private:
  Veredicto Cabecera();
  Veredicto Completo();

  int sock_;
  const char* ip_;
  std::vector<uint8_t> registro_;  // the first two bytes, then the whole record
  std::size_t cuenta_ = 0;
};
