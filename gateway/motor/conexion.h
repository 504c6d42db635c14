// The call's outgoing connections, made without blocking its loop: to a host of the
// route an outside partner's call takes (the route's hosts in order, the active one
// first in active-host mode), and to the outside destination a host asks for.  Every
// socket made here is non-blocking with TCP keep-alive: a relay has no idle time-out
// of its own.  A host given by name is looked up on the resolver pool.
//
// Each operation lives inside the call that started it and answers through a
// callback on the call's loop; until it answers, the call waits in a state of its
// own and nothing else ends it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/alarma/clavelog.h"
#include "common/sockets/red.h"
#include "gateway/configuracion.h"
#include "gateway/motor/anotaciones.h"
#include "gateway/motor/bucle.h"

class Resolutor;

// A non-blocking IPv4 stream socket with keep-alive, or -1.
int NuevoSocketSaliente();

// One connect of a socket to one address.  `plazo` zero: the system's own time-out.
class IntentoConexion : public Bucle::Fuente, public Bucle::Temporizador {
 public:
  using Fin = std::function<void(int err)>;  // 0 connected, else why not

  // On success the socket stays watched on behalf of this attempt, and the caller
  // takes it over at once (Bucle::Traspasa, or Olvida).  On failure it is watched no
  // more.
  void Empieza(Bucle& bucle, int sock, const sockaddr_in& dir, std::chrono::milliseconds plazo, Fin fin);

  void Evento(Bucle::Listo listo) override;
  void Vence() override;

 private:
  void Termina(int err);

  Bucle* bucle_ = nullptr;
  int sock_ = -1;
  bool vigilado_ = false;
  Fin fin_;
};

// Connects `sock` to one host text (name or dotted address) and port, trying each of
// its IPv4 addresses in the resolver's order.  A failed connect leaves a fresh
// keep-alive socket behind (sock(): the same descriptor number on Linux), so the
// caller can try the next host on it.  The resolver's and the connect's failures are
// level-1 lines.
class ConexionServidor {
 public:
  using Fin = std::function<void(bool conectado)>;
  void Empieza(Bucle& bucle, Resolutor& resolutor, int sock, const char* host, uint16_t puerto, Fin fin);
  // The address the last successful connect reached.
  const sockaddr_in& conectadoA() const { return conectadoA_; }
  // The socket: connected once the answer is true, a fresh one otherwise.
  int sock() const { return sock_; }

 private:
  void Resuelto(int rc, std::vector<sockaddr_in> dirs);
  void Siguiente();

  Bucle* bucle_ = nullptr;
  int sock_ = -1;
  const char* host_ = nullptr;  // lives in the call's configuration
  uint16_t puerto_ = 0;
  std::vector<sockaddr_in> dirs_;
  std::size_t proxima_ = 0;
  sockaddr_in conectadoA_{};
  IntentoConexion intento_;
  Fin fin_;
};

// The host side of an outside partner's call: picks the route of listener `indice`
// for the key and connects to one of its hosts, journalling each attempt through the
// call (`anotador`): a failed attempt's line is written before the next host is
// tried; the line of the attempt that connected, and of a call that found no host,
// go out with the call's next lines.
class ConexionHost {
 public:
  using Fin = std::function<void(int sock)>;  // the connected socket, or -1 after the journal lines
  void Empieza(Bucle& bucle, Resolutor& resolutor, const PConfiguracion& cfg, int indice, const ClaveLog* clave,
               Anotador& anotador, Fin fin);
  // The host's address as the connected socket reaches it.
  const sockaddr_in& conectadoA() const { return conectadoA_; }

 private:
  // Room for a line of an attempt: two addresses of at most 63 characters each.
  static constexpr std::size_t kLargoLineaIntento = 256;

  void Intenta();
  void Resultado(bool ok);

  Bucle* bucle_ = nullptr;
  Resolutor* resolutor_ = nullptr;
  PConfiguracion cfg_;
  int indice_ = 0;
  int ruta_ = 0;
  const ClaveLog* clave_ = nullptr;
  int sock_ = -1;
  int orden_[MAX_IPS_BACKUP] = {};
  int nOrden_ = 0;
  int activo_ = -1;
  int paso_ = 0;
  sockaddr_in conectadoA_{};
  Anotador* anotador_ = nullptr;
  ConexionServidor servidor_;
  Fin fin_;
};

// The outside side of a host's request: connects to the dotted address `ip`, or to
// the addresses a destination name stood for, each in turn in the resolver's order
// until one answers.  Every failed connect is journalled through the call
// (`anotador`) with the address it tried, and written before the next one is tried.
class ConexionFuera {
 public:
  using Fin = std::function<void(int sock)>;  // the connected socket, or -1 after the journal lines
  void Empieza(Bucle& bucle, const char* ip, uint16_t puerto, const ClaveLog* clave, Anotador& anotador, Fin fin);
  void Empieza(Bucle& bucle, std::vector<sockaddr_in> dirs, const ClaveLog* clave, Anotador& anotador, Fin fin);
  // The address the connected socket reaches.
  const sockaddr_in& conectadoA() const { return dirs_[proxima_ - 1]; }

 private:
  void Siguiente();

  Bucle* bucle_ = nullptr;
  int sock_ = -1;
  std::vector<sockaddr_in> dirs_;
  std::size_t proxima_ = 0;
  const ClaveLog* clave_ = nullptr;
  Anotador* anotador_ = nullptr;
  IntentoConexion intento_;
  Fin fin_;
};
