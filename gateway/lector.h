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

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "gateway/cabeceraproxy.h"
#include "gateway/contadores.h"

// Kinds of a first record.
inline constexpr int kLeidoDatosUsuario = 1;   // 20 or 35 bytes
inline constexpr int kLeidoEncapsulados = 2;   // 112 bytes
inline constexpr int kLeidoOtroTamano = -10;   // read whole, not interpreted
inline constexpr int kLeidoError = -1;
inline constexpr int kLeidoPendiente = 0;      // more bytes needed
// The first two bytes could begin a PROXY header, which only the bytes after them
// can tell (FirmaProxy); nothing journalled yet.
inline constexpr int kLeidoFirmaProxy = -20;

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

  // After kLeidoFirmaProxy: `n` bytes that follow the first two (as many as have
  // arrived, up to kMasFirmaProxy; they stay unread).  Journals why the record is
  // refused: a caller that is no trusted balancer and sent a PROXY header, or, when
  // the bytes are not one, a record that cannot be interpreted.  True in the first
  // case.  The verdict is kLeidoError either way.
  static constexpr std::size_t kMasFirmaProxy = 10;
  bool FirmaProxy(const uint8_t* siguientes, std::size_t n);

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

// The PROXY header that a connection from a trusted balancer begins with, looked at
// as its bytes arrive.  The call looks at the socket's bytes without taking them
// (into Hueco(), at most Falta()), reports how many it saw, and takes off the socket
// as many as the verdict says: while the header is not whole, all of them; once it
// is, exactly its own, so that the first record's bytes stay for the record reader.
// Nothing ever waits in the socket while the reader waits for more, so a loop that
// reports levels is never woken for bytes already seen.  Journals why a connection is
// refused; a balancer's health check (a LOCAL header, or a connection closed before
// its first byte) is closed without a line.
class LectorCabecera {
 public:
  struct Veredicto {
    bool hecho = false;                      // false: more bytes needed
    std::size_t tomar = 0;                   // bytes looked at that are to be taken now
    ResultadoProxy resultado = kProxyOrigen;  // once hecho
    CabeceraProxy cabecera;                  // once hecho with a valid header
  };

  // `sock` and `ip` (the balancer's address) name the connection in the journal lines.
  LectorCabecera(int sock, const char* ip) : sock_(sock), ip_(ip) {}

  uint8_t* Hueco() { return datos_.data() + cuenta_; }
  std::size_t Falta() const { return datos_.size() - cuenta_; }

  // `n` bytes were looked at in Hueco(); 0: the balancer closed, < 0: the
  // connection failed.
  Veredicto Mirado(long n);
  // The header's wait ended first.
  Veredicto TiempoAgotado();

 private:
  Veredicto Rechazo(ResultadoProxy r, const char* motivo);

  int sock_;
  const char* ip_;
  std::array<uint8_t, kMaxCabeceraProxy> datos_{};
  std::size_t cuenta_ = 0;
};
